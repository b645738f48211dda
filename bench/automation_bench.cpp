// The automations' figures, printed as one JSON line:
//   automation_bench latency [trials]   a contact set in the simulator to the first byte on the
//                                       line of the command a script gives for it, taken apart
//                                       at the contact's arrival in the layout model and the
//                                       command's queuing (in-process daemon, simulated layout)
//   automation_bench idle [seconds]     the event loop's thread's CPU with ten idle automations
//                                       (each waiting for a contact, its handlers and a timer
//                                       set), the polls running
#include "automation/automation_runner.h"
#include "layout/contact_filter.h"
#include "line/engine_link.h"
#include "layout/layout_model.h"
#include "bench_socket.h"
#include "trace_tail.h"

#include <vantro.h>
#include <vantro_sim.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace std::chrono;
using namespace std::chrono_literals;
using bench::fail;
using bench::kGuard;
using bench::nowNanos;
using bench::percentile;

// Measures what the layout scripts cost and prints the result as one JSON line. Both modes write
// Lua scripts into a temporary folder and start an InProcessDaemon, whose event loop runs on its
// own thread while the main thread drives the simulator and measures. The latency mode flips a
// contact, lets Arrival and TimedLine stamp the event's way through the daemon, and finds the
// command's bytes in the simulator's trace. The idle mode compares two readings of the loop
// thread's CPU clock. The daemon is destroyed before its folder is removed.
const char *const bench::kBenchName = "automation_bench";

namespace {

// libvantro, noting when the daemon queued its last train command.
class TimedLine : public vantrod::VantroLine {
public:
    std::atomic<int64_t> queuedAt{0};
    bool drive(int id, bool reverse, int step, bool function, bool priority) override
    {
        // Stamped before the call, so the time spent inside VantroLine::drive counts as after the
        // queuing.
        queuedAt = nowNanos();
        return VantroLine::drive(id, reverse, step, function, priority);
    }
};

// Notes when contact 1 reaches the model, before the automations are told.
class Arrival : public vantrod::LayoutModel::Listener {
public:
    // Atomic because the main thread resets and reads it while the daemon runs on another; 0 means
    // nothing noted yet.
    std::atomic<int64_t> at{0};
    void layoutChanged(const vantrod::LayoutModel::Change &c) override
    {
        if (c.group == vantrod::LayoutModel::Group::Contact && c.id == 1)
            at = nowNanos();
    }
};

// The daemon's core in this process on the simulated layout (4 modules), the given scripts
// started; its loop on a thread.
class InProcessDaemon {
public:
    InProcessDaemon(const std::string &dir, const std::vector<std::string> &scripts, Arrival *arrival)
        : model_(line_, 4), contacts_(loop_, model_, debounce_)
    {
        vantrod::LayoutFile file;
        for (size_t i = 0; i < scripts.size(); ++i) {
            const std::string name = "a" + std::to_string(i);
            // The temporary stream closes at the end of this statement, so the script is complete
            // on disk before the runner is created.
            std::ofstream(dir + "/" + name + ".lua") << scripts[i];
            file.automations.push_back({name, name + ".lua", dir + "/" + name + ".lua", true});
        }
        model_.setLayout(std::move(file));
        // Subscribed before the runner exists, so any listener the runner adds is registered after
        // this one.
        if (arrival != nullptr)
            model_.subscribe(arrival);
        if (!vantrod::startEngine(loop_, contacts_, 4, 0, 0x3F8))
            fail("the engine did not start");
        line_.startFeeding();
        runner_ = std::make_unique<vantrod::automation::AutomationRunner>(loop_, model_,
                                                                          [] { return vantrod::LineReading{}; });
        runner_->begin();
        // The loop has no thread yet, so a script has to be Running as soon as begin() returns;
        // one that is not ends the bench instead of spoiling its figures.
        for (const vantrod::AutomationStatus &s : runner_->list())
            if (s.state != vantrod::AutomationStatus::State::Running)
                fail("automation " + s.name + " did not start: " + s.error);
        // The thread reports its own CPU clock's id. The constructor waits for it below, which
        // also keeps this local promise alive while the thread refers to it.
        std::promise<clockid_t> clock;
        thread_ = std::thread([this, &clock] {
            clockid_t id;
            pthread_getcpuclockid(pthread_self(), &id);
            clock.set_value(id);
            // Without the guard, run() would return as soon as the loop had nothing pending; with
            // it, stop() in the destructor ends the loop.
            auto work = asio::make_work_guard(loop_);
            loop_.run();
        });
        loopClock_ = clock.get_future().get();
    }
    ~InProcessDaemon()
    {
        // The loop's thread is joined first, so the runner is destroyed with no handler running,
        // and while the model and the line it works on still exist.
        loop_.stop();
        thread_.join();
        runner_.reset();
        line_.stopFeeding();
        vantrod::stopEngine();
    }
    // The loop thread's CPU time so far, in seconds.
    double loopCpu() const
    {
        // The clock belongs to the loop's thread and is valid only while that thread lives, so
        // this must not be called once the destructor has joined it.
        timespec ts{};
        clock_gettime(loopClock_, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    }

private:
    asio::io_context loop_{1};
    vantrod::ContactDebounce debounce_;

public:
    // Public for queuedAt, and placed here because members are built in declaration order: model_
    // takes line_, and contacts_ takes loop_, model_ and debounce_.
    TimedLine line_;

private:
    vantrod::LayoutModel model_;
    vantrod::ContactFilter contacts_;
    std::unique_ptr<vantrod::automation::AutomationRunner> runner_;
    std::thread thread_;
    clockid_t loopClock_{};
};

std::string folder()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/automation-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        fail("mkdtemp");
    return dir;
}

void removeFolder(const std::string &dir)
{
    // Only a warning, on stderr: the figures are still printed afterwards and stdout keeps its
    // single JSON line.
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
}

int latency(int trials)
{
    const std::string dir = folder();
    const std::string trace = dir + "/line.trace";
    auto &sim = vantro::sim::Simulator::instance();
    sim.traceTo(trace);
    sim.setTrainsRunning(false);
    std::vector<double> total, added, toModel, afterQueue;
    {
        // Declared before the daemon and so destroyed after it, since the model holds a pointer to
        // it.
        Arrival arrival;
        InProcessDaemon d(dir, {"layout.on_contact(1, function(set) layout.speed(3, set and 7 or 8) end)\n"}, &arrival);
        TraceTail tail(trace);
        std::mt19937 random(36);
        for (int i = 0; i < trials; ++i) {
            std::this_thread::sleep_for(microseconds(5000 + random() % 40000));  // anywhere in a poll cycle
            tail.more();
            const bool on = i % 2 == 0;
            const unsigned step = on ? 7 : 8;
            // Cleared before the contact is set, so a stamp left from the previous trial cannot
            // pass for this one.
            arrival.at = 0;
            d.line_.queuedAt = 0;
            // The trace carries the simulator's microseconds, the daemon's stamps the steady
            // clock's nanoseconds. Reading both clocks side by side gives the spans a common
            // start.
            const uint64_t t0 = sim.micros();
            const int64_t set = nowNanos();
            sim.setContact(0, 1, on ? vantro::sim::ContactMode::On : vantro::sim::ContactMode::Off);
            uint64_t first = 0;
            bool second = false;
            const auto deadline = steady_clock::now() + kGuard;
            while (!second) {
                if (steady_clock::now() > deadline)
                    fail("the script's command did not reach the line");
                for (const TraceLine &t : tail.more()) {
                    if (t.micros < t0 || !t.tx)
                        continue;
                    // The command shows as the step followed by the train number: 7 then 3 for a
                    // set contact, 8 then 3 for a cleared one. Waiting for the 3 confirms the
                    // match.
                    if (first == 0 && t.byte == step)
                        first = t.micros;
                    else if (first != 0 && t.byte == 3)
                        second = true;
                }
                // This pause does not blur the result, as the time comes from the trace line and
                // not from when it was read.
                std::this_thread::sleep_for(1ms);
            }
            const int64_t arrived = arrival.at.load(), queued = d.line_.queuedAt.load();
            if (arrived == 0 || queued == 0)
                fail("no arrival or queuing noted");
            total.push_back((first - t0) / 1000.0);
            added.push_back((queued - arrived) / 1e6);
            toModel.push_back((arrived - set) / 1e6);
            // With the first byte after 30 ms and the queuing after 18 ms, 12 ms remain for the
            // queue and the line.
            afterQueue.push_back((first - t0) / 1000.0 - (queued - set) / 1e6);
        }
    }
    removeFolder(dir);
    std::printf("{\"samples\": %d, \"median_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, "
                "\"added_median_ms\": %.4f, \"added_p99_ms\": %.4f, \"added_max_ms\": %.4f, "
                "\"to_model_median_ms\": %.3f, \"to_model_p99_ms\": %.3f, "
                "\"after_queue_median_ms\": %.3f, \"after_queue_p99_ms\": %.3f}\n",
                trials, percentile(total, 50), percentile(total, 99), percentile(total, 100), percentile(added, 50),
                percentile(added, 99), percentile(added, 100), percentile(toModel, 50), percentile(toModel, 99),
                percentile(afterQueue, 50), percentile(afterQueue, 99));
    return 0;
}

int idle(int seconds)
{
    const std::string dir = folder();
    vantro::sim::Simulator::instance().setTrainsRunning(false);
    const std::string script = "layout.on_contact(5, 'set', function() layout.speed(3, 4) end)\n"
                               "layout.on_contact(6, function(set) layout.log('contact 6', set) end)\n"
                               "layout.after(3600, function() layout.log('an hour') end)\n"
                               "layout.wait(7)\n"
                               "layout.speed(3, 0)\n";
    double cpu = 0;
    {
        // Ten copies of one script; the 10 in the JSON text below is a literal and has to change
        // with it.
        InProcessDaemon d(dir, std::vector<std::string>(10, script), nullptr);
        // Keeps the work of starting the scripts out of the first CPU reading.
        std::this_thread::sleep_for(1s);  // settled
        const double before = d.loopCpu();
        const auto start = steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        // Divided by the time really elapsed, since a sleep may overrun: 0.05 s of CPU in 10 s
        // gives 0.005, printed as 0.5 percent.
        cpu = (d.loopCpu() - before) / duration<double>(steady_clock::now() - start).count();
    }
    removeFolder(dir);
    std::printf("{\"automations\": 10, \"seconds\": %d, \"loop_cpu_percent\": %.4f}\n", seconds, cpu * 100);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "latency")
        return latency(argc > 2 ? std::atoi(argv[2]) : 1000);
    if (mode == "idle")
        return idle(argc > 2 ? std::atoi(argv[2]) : 10);
    std::fprintf(stderr, "usage: %s latency [trials] | idle [seconds]\n", argv[0]);
    return 2;
}
