// vantrod's figures, printed as one JSON line:
//   vantrod_bench latency [samples]       SET 1 GL written on a socket to the command's first byte
//                                         on the line (in-process daemon, simulated layout)
//   vantrod_bench contacts [trials]       a contact change in the simulator to its info line at
//                                         the last of 100 INFO sessions, beside the change's
//                                         arrival in the layout model
//   vantrod_bench debounce [trials] [ms]  the same, and in every trial a second contact
//                                         debounced both ways (50 ms) changed with it: the pair's
//                                         difference; then a flicker shorter than the delay for
//                                         5 s, which must reach no session
//   vantrod_bench throttles [n] [s] [hz]  n clients each moving a throttle hz times a second
//   vantrod_bench throttle-stops [n] [samples] [hz]
//                                         n clients moving throttles in runs: each run's last
//                                         update to its train's first byte on the line
//   vantrod_bench memory <vantrod> [n]    resident memory per idle session of the real program

#include "line/engine_link.h"
#include "layout/layout_model.h"
#include "srcp/srcp_server.h"

#include "bench_socket.h"
#include "trace_tail.h"

#include <vantro.h>
#include <vantro_sim.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace std::chrono;
using namespace std::chrono_literals;
using bench::fail;
using bench::kGuard;
using bench::nowNanos;
using bench::percentile;

const char *const bench::kBenchName = "vantrod_bench";

namespace {

// An SRCP session: welcome, protocol, mode and GO read past.
class Connection : public bench::Client {
public:
    using Client::Client;
    void handshake(const char *mode)
    {
        line();
        send(std::string("SET PROTOCOL SRCP 0.8.4\nSET CONNECTIONMODE SRCP ") + mode + "\nGO\n");
        for (int i = 0; i < 3; ++i)
            line();
    }
};

// libvantro, noting when the daemon queued its last train command.
class TimedLine : public vantrod::VantroLine {
public:
    std::atomic<int64_t> queuedAt{0};
    bool drive(int id, bool reverse, int step, bool function, bool priority) override
    {
        queuedAt = nowNanos();
        return VantroLine::drive(id, reverse, step, function, priority);
    }
};

// The daemon's core in this process, on the simulated layout, its loop on a thread.
// A first listener given is told of each change before the SRCP sessions are.
class InProcessDaemon {
public:
    explicit InProcessDaemon(vantrod::LayoutModel::Listener *first = nullptr,
                             const vantrod::ContactDebounce &debounce = vantrod::ContactDebounce())
        : model_(line_, 4), contacts_(loop_, model_, debounce)
    {
        if (first != nullptr)
            model_.subscribe(first);
        vantrod::SrcpServer::Settings s;
        s.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        s.version = "bench";
        s.maxSessions = 1000;
        server_ = std::make_unique<vantrod::SrcpServer>(loop_, model_, s);
        if (!vantrod::startEngine(loop_, contacts_, 4, 0, 0x3F8))
            fail("the engine did not start");
        line_.startFeeding();
        server_->start();
        thread_ = std::thread([this] {
            auto work = asio::make_work_guard(loop_);
            loop_.run();
        });
    }
    ~InProcessDaemon()
    {
        loop_.stop();
        thread_.join();
        server_.reset();
        line_.stopFeeding();
        vantrod::stopEngine();
    }
    int port() const { return server_->localEndpoint().port(); }
    vantrod::LayoutModel &model() { return model_; }
    asio::io_context &loop() { return loop_; }
    vantrod::ContactFilter &contactFilter() { return contacts_; }

private:
    asio::io_context loop_{1};
public:
    TimedLine line_;

private:
    vantrod::LayoutModel model_;
    vantrod::ContactFilter contacts_;
    std::unique_ptr<vantrod::SrcpServer> server_;
    std::thread thread_;
};

int latency(int samples)
{
    char dir[] = "/tmp/vantrod-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        fail("mkdtemp");
    std::string trace = std::string(dir) + "/line.trace";
    auto &sim = vantro::sim::Simulator::instance();
    sim.traceTo(trace);
    sim.setTrainsRunning(false);
    std::vector<double> raw, beyondPoll, pollWait, daemon;
    {
    InProcessDaemon d;
    Connection c(d.port());
    c.handshake("COMMAND");
    c.send("INIT 1 GL 3 N\n");
    c.line();
    TraceTail tail(trace);
    std::mt19937 random(4303);
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(microseconds(5000 + random() % 40000));  // anywhere in a poll cycle
        tail.more();
        unsigned step = 7 + (i % 2);
        uint64_t t0 = sim.micros();
        int64_t sent = nowNanos();
        c.send("SET 1 GL 3 1 " + std::to_string(step) + " 14 0\n");
        if (c.line().find("200 OK") == std::string::npos)
            fail("SET refused");
        // The command's first byte, and the last byte the interface sent before it.
        uint64_t lastRx = t0, first = 0;
        bool second = false;
        auto deadline = steady_clock::now() + kGuard;
        while (!second) {
            if (steady_clock::now() > deadline)
                fail("the command did not reach the line");
            for (const TraceLine &t : tail.more()) {
                if (t.micros < t0)
                    continue;
                if (first == 0 && !t.tx)
                    lastRx = std::max(lastRx, t.micros);
                else if (first == 0 && t.tx && t.byte == step)
                    first = t.micros;
                else if (first != 0 && t.tx && t.byte == 3)
                    second = true;
            }
            std::this_thread::sleep_for(1ms);
        }
        raw.push_back((first - t0) / 1000.0);
        beyondPoll.push_back((first - lastRx) / 1000.0);
        pollWait.push_back((lastRx - t0) / 1000.0);
        daemon.push_back((d.line_.queuedAt.load() - sent) / 1e6);
    }
    }  // the engine prints its statistics as it stops: before the figures
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir);
    std::printf("{\"samples\": %d, \"median_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, "
                "\"beyond_poll_median_ms\": %.3f, \"beyond_poll_p99_ms\": %.3f, \"beyond_poll_max_ms\": %.3f, "
                "\"poll_wait_median_ms\": %.3f, \"poll_wait_p99_ms\": %.3f, \"poll_wait_max_ms\": %.3f, "
                "\"daemon_median_ms\": %.3f, \"daemon_p99_ms\": %.3f, \"daemon_max_ms\": %.3f}\n",
                samples, percentile(raw, 50), percentile(raw, 99), percentile(raw, 100),
                percentile(beyondPoll, 50), percentile(beyondPoll, 99), percentile(beyondPoll, 100),
                percentile(pollWait, 50), percentile(pollWait, 99), percentile(pollWait, 100),
                percentile(daemon, 50), percentile(daemon, 99), percentile(daemon, 100));
    return 0;
}

// Notes when a contact change reaches the model (on the loop's thread).
class Arrival : public vantrod::LayoutModel::Listener {
public:
    std::atomic<int64_t> at{0};
    void layoutChanged(const vantrod::LayoutModel::Change &c) override
    {
        if (c.group == vantrod::LayoutModel::Group::Contact && c.id == 1)
            at = nowNanos();
    }
};

// Contact 1 (module 0) goes through undebounced. delayMs > 0: contact 2 is debounced by that
// much both ways and changed together with contact 1 in every trial, so that each trial pairs
// the two (the same poll brings both); then a flicker of contact 2 shorter than the delay,
// counted at the sessions (none may reach them).
int contacts(int trials, int delayMs = 0)
{
    const int kSessions = 100;
    auto &sim = vantro::sim::Simulator::instance();
    sim.setTrainsRunning(false);
    std::vector<double> engine, added, total, written, debounced, paired;
    Arrival arrival, afterSessions;
    vantrod::ContactDebounce debounce;
    if (delayMs > 0)
        debounce.setDelays(2, {milliseconds(delayMs), milliseconds(delayMs)});
    unsigned straddled = 0;
    int flickerSeconds = 0, flickerDropMs = 0, flickerLines = -1;
    unsigned long long flickersDropped = 0;
    {
    InProcessDaemon d(&arrival, debounce);
    std::promise<void> subscribed;
    asio::post(d.loop(), [&] {
        d.model().subscribe(&afterSessions);  // told after the SRCP server wrote to every session
        subscribed.set_value();
    });
    subscribed.get_future().wait();
    std::vector<std::unique_ptr<Connection>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(std::make_unique<Connection>(d.port()));
        sessions.back()->handshake("INFO");  // nothing known yet: no state lines
    }
    // Edge-free level polling through epoll: one call for all that are ready.
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int k = 0; k < kSessions; ++k) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(k);
        epoll_ctl(ep, EPOLL_CTL_ADD, sessions[k]->fd(), &ev);
    }
    std::mt19937 random(17);
    for (int i = 0; i < trials; ++i) {
        std::this_thread::sleep_for(microseconds(random() % 42000));  // anywhere in a poll cycle
        bool on = i % 2 == 0;
        std::string want = on ? "FB 1 1\n" : "FB 1 0\n";
        std::string wantDebounced = on ? "FB 2 1\n" : "FB 2 0\n";
        for (auto &s : sessions)
            s->clear();
        arrival.at = 0;
        afterSessions.at = 0;
        int64_t t0 = nowNanos();
        const auto mode = on ? vantro::sim::ContactMode::On : vantro::sim::ContactMode::Off;
        sim.setContact(0, 1, mode);
        if (delayMs > 0)
            sim.setContact(0, 2, mode);
        int left = kSessions, leftDebounced = delayMs > 0 ? kSessions : 0;
        std::vector<bool> got(kSessions, false), gotDebounced(kSessions, false);
        int64_t last = 0, lastDebounced = 0;
        auto deadline = steady_clock::now() + kGuard;
        epoll_event events[kSessions];
        while (left > 0 || leftDebounced > 0) {
            if (steady_clock::now() > deadline)
                fail("an info line did not come");
            int n = epoll_wait(ep, events, kSessions, 100);
            for (int e = 0; e < n; ++e) {
                int k = static_cast<int>(events[e].data.u32);
                sessions[k]->pump();
                if (!got[k] && sessions[k]->has(want)) {
                    got[k] = true;
                    --left;
                    last = nowNanos();
                }
                if (delayMs > 0 && !gotDebounced[k] && sessions[k]->has(wantDebounced)) {
                    gotDebounced[k] = true;
                    --leftDebounced;
                    lastDebounced = nowNanos();
                }
            }
        }
        int64_t model = arrival.at.load();
        engine.push_back((model - t0) / 1e6);
        added.push_back((last - model) / 1e6);
        total.push_back((last - t0) / 1e6);
        written.push_back((afterSessions.at.load() - model) / 1e6);
        if (delayMs > 0) {
            debounced.push_back((lastDebounced - t0) / 1e6);
            paired.push_back((lastDebounced - last) / 1e6);
            // A poll's snapshot taken between the two changes: the pair is a cycle apart.
            straddled += (lastDebounced - last) / 1e6 > delayMs + 20;
        }
    }
    if (delayMs > 0) {
        // Set, then drops shorter than the delay four times a second, for a while.
        for (auto &s : sessions)
            s->clear();
        sim.setContact(0, 2, vantro::sim::ContactMode::On);
        auto deadline = steady_clock::now() + kGuard;
        while (!sessions.back()->has("FB 2 1\n")) {
            if (steady_clock::now() > deadline)
                fail("the set contact did not come");
            sessions.back()->pump();
            std::this_thread::sleep_for(1ms);
        }
        flickerSeconds = 5;
        flickerDropMs = delayMs * 4 / 5;
        sim.command("flicker 0 2 " + std::to_string(flickerDropMs) + " 4 0");
        for (auto &s : sessions)
            s->clear();
        const auto end = steady_clock::now() + seconds(flickerSeconds);
        while (steady_clock::now() < end) {
            for (auto &s : sessions)
                s->pump();
            std::this_thread::sleep_for(5ms);
        }
        sim.command("flicker 0 2 off");
        flickerLines = 0;
        for (auto &s : sessions)
            flickerLines += s->has("FB 2 0\n") ? 1 : 0;
        std::promise<unsigned long long> dropped;
        asio::post(d.loop(), [&] { dropped.set_value(d.contactFilter().dropped()); });
        flickersDropped = dropped.get_future().get();
        sim.setContact(0, 2, vantro::sim::ContactMode::Off);
    }
    std::promise<void> left;
    asio::post(d.loop(), [&] {
        d.model().unsubscribe(&arrival);
        d.model().unsubscribe(&afterSessions);
        left.set_value();
    });
    left.get_future().wait();
    ::close(ep);
    sessions.clear();
    }
    std::printf("{\"trials\": %d, \"sessions\": %d, \"delay_ms\": %d, \"engine_median_ms\": %.3f, \"engine_p99_ms\": %.3f, "
                "\"added_median_ms\": %.3f, \"added_p99_ms\": %.3f, \"added_max_ms\": %.3f, "
                "\"total_median_ms\": %.3f, \"total_p99_ms\": %.3f, \"written_median_ms\": %.3f, \"written_p99_ms\": %.3f",
                trials, kSessions, delayMs, percentile(engine, 50), percentile(engine, 99), percentile(added, 50),
                percentile(added, 99), percentile(added, 100), percentile(total, 50), percentile(total, 99),
                percentile(written, 50), percentile(written, 99));
    std::printf(", \"added_samples\": %zu, \"engine_max_ms\": %.3f, \"written_max_ms\": %.3f",
                added.size(), percentile(engine, 100), percentile(written, 100));
    if (delayMs > 0)
        std::printf(", \"debounced_median_ms\": %.3f, \"debounced_p99_ms\": %.3f, \"debounced_max_ms\": %.3f, "
                    "\"paired_median_ms\": %.3f, \"paired_p99_ms\": %.3f, \"paired_max_ms\": %.3f, "
                    "\"paired_min_ms\": %.3f, \"paired_straddled\": %u, "
                    "\"flicker_seconds\": %d, \"flicker_drop_ms\": %d, \"flickers_dropped\": %llu, "
                    "\"sessions_told_of_a_flicker\": %d",
                    percentile(debounced, 50), percentile(debounced, 99), percentile(debounced, 100),
                    percentile(paired, 50), percentile(paired, 99), percentile(paired, 100),
                    percentile(paired, 0), straddled, flickerSeconds, flickerDropMs, flickersDropped,
                    flickerLines);
    std::printf("}\n");
    return 0;
}

// Throttles moved by several clients at once: each client sends its train a new speed
// hz times a second for the time given. Measured: how long each update took until a
// command of its train carrying it or a newer setting had its first byte on the line,
// beside the bound of a feeder that takes each setting as the line frees for it; how
// long the update that won (the newest when its train's command went to the engine)
// took, the same for each client's last update; the polls meanwhile (the longest from
// one to the next, the command bytes between two); and how much ever waited in the
// daemon's queue and the engine's.
int throttles(int clients, int seconds, int hz)
{
    char dir[] = "/tmp/vantrod-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        fail("mkdtemp");
    std::string trace = std::string(dir) + "/line.trace";
    auto &sim = vantro::sim::Simulator::instance();
    sim.traceTo(trace);
    sim.setTrainsRunning(false);
    struct Update {
        uint64_t micros;  // on the simulator's clock, when it was written to the socket
        unsigned step;
    };
    std::vector<std::vector<Update>> updates(static_cast<size_t>(clients));
    size_t bound = 0, highWater = 0, mostWaiting = 0;
    {
        InProcessDaemon d;
        std::atomic<bool> sampling{true};
        std::thread sampler([&] {
            // Commands waiting, the daemon's and the engine's together, every millisecond.
            while (sampling) {
                _LINEHEALTH h;
                size_t engine = getLineHealth(&h) == 1 ? h.commandsWaiting : 0;
                mostWaiting = std::max(mostWaiting, engine + d.line_.queue().size());
                std::this_thread::sleep_for(1ms);
            }
        });
        std::vector<std::thread> threads;
        auto start = steady_clock::now() + 100ms;
        for (int k = 0; k < clients; ++k) {
            threads.emplace_back([&, k] {
                Connection c(d.port());
                c.handshake("COMMAND");
                int train = k + 1;
                c.send("INIT 1 GL " + std::to_string(train) + " N\n");
                c.line();
                // Each its own phase within the period.
                auto next = start + microseconds(1000000 / hz * k / clients);
                auto end = start + std::chrono::seconds(seconds);
                for (unsigned i = 0; next < end; ++i) {
                    std::this_thread::sleep_until(next);
                    next += microseconds(1000000 / hz);
                    unsigned step = 1 + (i * 5 + static_cast<unsigned>(k)) % 14;
                    updates[k].push_back({sim.micros(), step});
                    c.send("SET 1 GL " + std::to_string(train) + " 1 " + std::to_string(step) + " 14 0\n");
                    if (c.line().find("200 OK") == std::string::npos)
                        fail("a throttle update was refused");
                }
            });
        }
        for (auto &t : threads)
            t.join();
        // The last settings reach the line: every train takes its turn once more.
        for (auto until = steady_clock::now() + kGuard; d.line_.queue().pending() > 0 && steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms);
        sampling = false;
        sampler.join();
        bound = d.line_.queue().bound();
        highWater = d.line_.queue().highWater();
    }
    // Train commands on the line: [speed and function, train] pairs, one-byte words and
    // polls skipped; the time of the first byte.
    std::vector<std::vector<Update>> sent(static_cast<size_t>(clients));
    // The polls under that load: the most time and the most bytes from one poll byte to the
    // next, and the line's time a byte (the median gap within a poll's answer).
    double pollGapMs = 0;
    size_t pollGapBytes = 0, polls = 0, pollsBackToBack = 0;
    std::vector<double> byteGaps, commandSlots;
    {
        TraceTail tail(trace);
        bool second = false;
        TraceLine first{};
        uint64_t lastPoll = 0, lastRx = 0, commandAt = 0;
        size_t between = 0, answered = 0;
        for (const TraceLine &t : tail.more()) {
            if (t.tx && t.byte == 0x84) {
                if (lastPoll != 0 && sent[0].size() > 0) {
                    pollGapMs = std::max(pollGapMs, (t.micros - lastPoll) / 1000.0);
                    pollGapBytes = std::max(pollGapBytes, between);
                    pollsBackToBack += between == 0;
                    // A train command's share of the line: from its first byte to the poll.
                    if (between == 2 && commandAt > lastPoll)
                        commandSlots.push_back((t.micros - commandAt) / 1000.0);
                }
                lastPoll = t.micros;
                between = 0;
                answered = 0;
                ++polls;
            } else if (t.tx) {
                if (between++ == 0)
                    commandAt = t.micros;
            } else {
                if (answered++ > 0)
                    byteGaps.push_back((t.micros - lastRx) / 1000.0);
                lastRx = t.micros;
            }
            if (!t.tx)
                continue;
            if (!second) {
                if (t.byte == 0x20 || t.byte == 0x60 || t.byte == 0x61 || (t.byte & 0x80))
                    continue;
                first = t;
                second = true;
                continue;
            }
            second = false;
            if (first.byte < 0x20 && t.byte >= 1 && t.byte <= static_cast<unsigned>(clients))
                sent[t.byte - 1].push_back({first.micros, first.byte & 0x0F});
        }
    }
    std::vector<double> won, last, each;
    size_t commands = 0;
    for (int k = 0; k < clients; ++k) {
        const auto &u = updates[k];
        commands += sent[k].size();
        std::vector<size_t> winner;  // of each command sent, the update it carried
        for (const Update &s : sent[k]) {
            // The newest update before it with its speed.
            for (auto it = u.rbegin(); it != u.rend(); ++it) {
                if (it->micros < s.micros && it->step == s.step) {
                    won.push_back((s.micros - it->micros) / 1000.0);
                    winner.push_back(static_cast<size_t>(u.rend() - it - 1));
                    break;
                }
            }
        }
        // Each update to the first command that carried it or a newer setting.
        size_t c = 0;
        for (size_t j = 0; j < u.size(); ++j) {
            while (c < winner.size() && winner[c] < j)
                ++c;
            if (c < winner.size() && c < sent[k].size())
                each.push_back((sent[k][c].micros - u[j].micros) / 1000.0);
        }
        const Update &final = u.back();
        for (const Update &s : sent[k]) {
            if (s.micros > final.micros && s.step == final.step) {
                last.push_back((s.micros - final.micros) / 1000.0);
                break;
            }
        }
        if (last.size() != static_cast<size_t>(k + 1))
            fail("a client's last update did not reach the line");
    }
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir);
    size_t total = 0;
    for (const auto &u : updates)
        total += u.size();
    // The bound for a feeder that chose each train's setting the moment the line is free
    // for it: an update that comes just after its train's turn waits for every train's
    // command and the poll after each, then its own first byte (the trace stamps a byte
    // at the end of its frame). A command's share is what the engine and the interface
    // take for it (its bytes, the interface's hold, the pump's back-off in whole ms),
    // a poll's its bytes.
    const double byteMs = percentile(byteGaps, 50);
    const unsigned pollBytes = 1 + 2 * 4;
    const double commandMs = percentile(commandSlots, 50);
    const double slotMs = commandMs + pollBytes * byteMs;
    const double updateBoundMs = clients * slotMs + byteMs;
    // Between two polls one train command: the command's share and the poll's bytes.
    const double pollGapBoundMs = slotMs;
    std::printf("{\"clients\": %d, \"seconds\": %d, \"hz\": %d, \"updates\": %zu, \"commands\": %zu, "
                "\"won_median_ms\": %.3f, \"won_p99_ms\": %.3f, \"won_max_ms\": %.3f, "
                "\"last_median_ms\": %.3f, \"last_max_ms\": %.3f, "
                "\"update_samples\": %zu, \"update_median_ms\": %.3f, \"update_p99_ms\": %.3f, "
                "\"update_max_ms\": %.3f, \"update_bound_ms\": %.3f, \"byte_ms\": %.3f, \"command_ms\": %.3f, "
                "\"polls\": %zu, \"poll_gap_max_ms\": %.3f, \"poll_gap_bound_ms\": %.3f, "
                "\"poll_gap_most_bytes\": %zu, \"polls_back_to_back\": %zu, "
                "\"bound_bytes\": %zu, \"queue_high_water_bytes\": %zu, \"most_waiting\": %zu}\n",
                clients, seconds, hz, total, commands, percentile(won, 50), percentile(won, 99),
                percentile(won, 100), percentile(last, 50), percentile(last, 100), each.size(),
                percentile(each, 50), percentile(each, 99), percentile(each, 100), updateBoundMs, byteMs, commandMs, polls,
                pollGapMs, pollGapBoundMs, pollGapBytes, pollsBackToBack, bound, highWater, mostWaiting);
    return 0;
}

// Throttles moved in runs: each client moves its train hz times a second for a run of 2 to 10
// updates, then waits until that run's last setting is on the line, pauses up to 40 ms and
// starts the next run, so that the others keep the line loaded meanwhile.
// Measured: each run's last update (a client's last move, the one the train must end up
// doing) from its write to the first byte of the first command of its train carrying it,
// found in the line trace; and how much of the line's time polls took meanwhile.
int throttleStops(int clients, int samples, int hz)
{
    char dir[] = "/tmp/vantrod-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        fail("mkdtemp");
    std::string trace = std::string(dir) + "/line.trace";
    auto &sim = vantro::sim::Simulator::instance();
    sim.traceTo(trace);
    sim.setTrainsRunning(false);
    struct Stop {
        uint64_t micros;  // the run's last update written to the socket, on the simulator's clock
        unsigned step;
    };
    std::vector<std::vector<Stop>> stops(static_cast<size_t>(clients));
    const int runs = (samples + clients - 1) / clients;
    {
        InProcessDaemon d;
        // Of each train, the last command's first byte on the line: its time on the
        // simulator's clock shifted left by 8 bits, or-ed with its step.
        std::vector<std::atomic<uint64_t>> onLine(static_cast<size_t>(clients) + 1);
        std::atomic<bool> watching{true};
        std::thread watcher([&] {
            TraceTail tail(trace);
            bool second = false;
            TraceLine first{};
            while (watching) {
                for (const TraceLine &t : tail.more()) {
                    if (!t.tx)
                        continue;
                    if (!second) {
                        second = !(t.byte == 0x20 || t.byte == 0x60 || t.byte == 0x61 || (t.byte & 0x80));
                        first = t;
                        continue;
                    }
                    second = false;
                    if (first.byte < 0x20 && t.byte >= 1 && t.byte <= static_cast<unsigned>(clients))
                        onLine[t.byte] = first.micros << 8 | (first.byte & 0x0F);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        std::vector<std::thread> threads;
        for (int k = 0; k < clients; ++k) {
            threads.emplace_back([&, k] {
                Connection c(d.port());
                c.handshake("COMMAND");
                const int train = k + 1;
                c.send("INIT 1 GL " + std::to_string(train) + " N\n");
                c.line();
                std::mt19937 random(static_cast<unsigned>(1000 + k));
                unsigned step = 1 + static_cast<unsigned>(k) % 14;
                std::this_thread::sleep_for(microseconds(1000000 / hz * k / clients));
                for (int run = 0; run < runs; ++run) {
                    const int updates = 2 + static_cast<int>(random() % 9);
                    auto next = steady_clock::now();
                    uint64_t at = 0;
                    for (int i = 0; i < updates; ++i) {
                        std::this_thread::sleep_until(next);
                        next += microseconds(1000000 / hz);
                        step = 1 + (step + 4) % 14;  // never the one before
                        at = sim.micros();
                        c.send("SET 1 GL " + std::to_string(train) + " 1 " + std::to_string(step) + " 14 0\n");
                        if (c.line().find("200 OK") == std::string::npos)
                            fail("a throttle update was refused");
                    }
                    stops[k].push_back({at, step});
                    // The run's last setting on the line: the next run cannot replace it.
                    const auto deadline = steady_clock::now() + kGuard;
                    for (;;) {
                        const uint64_t v = onLine[static_cast<size_t>(train)].load();
                        if ((v >> 8) > at && (v & 0xFF) == step)
                            break;
                        if (steady_clock::now() > deadline)
                            fail("a throttle's last setting did not reach the line");
                        std::this_thread::sleep_for(1ms);
                    }
                    std::this_thread::sleep_for(microseconds(random() % 40000));
                }
            });
        }
        for (auto &t : threads)
            t.join();
        watching = false;
        watcher.join();
    }
    // Train commands on the line, as in throttles(); and the polls' bytes.
    std::vector<std::vector<Stop>> sent(static_cast<size_t>(clients));
    size_t polls = 0;
    {
        TraceTail tail(trace);
        bool second = false;
        TraceLine first{};
        for (const TraceLine &t : tail.more()) {
            if (!t.tx)
                continue;
            if (t.byte & 0x80)
                ++polls;
            if (!second) {
                if (t.byte == 0x20 || t.byte == 0x60 || t.byte == 0x61 || (t.byte & 0x80))
                    continue;
                first = t;
                second = true;
                continue;
            }
            second = false;
            if (first.byte < 0x20 && t.byte >= 1 && t.byte <= static_cast<unsigned>(clients))
                sent[t.byte - 1].push_back({first.micros, first.byte & 0x0F});
        }
    }
    std::vector<double> latency;
    for (int k = 0; k < clients; ++k) {
        size_t c = 0;
        for (const Stop &stop : stops[k]) {
            while (c < sent[k].size() && (sent[k][c].micros <= stop.micros || sent[k][c].step != stop.step))
                ++c;
            if (c == sent[k].size())
                fail("a throttle's last update did not reach the line");
            latency.push_back((sent[k][c].micros - stop.micros) / 1000.0);
        }
    }
    std::string cmd = std::string("rm -rf '") + dir + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir);
    std::printf("{\"clients\": %d, \"hz\": %d, \"samples\": %zu, \"median_ms\": %.3f, \"p99_ms\": %.3f, "
                "\"max_ms\": %.3f, \"polls\": %zu}\n",
                clients, hz, latency.size(), percentile(latency, 50), percentile(latency, 99),
                percentile(latency, 100), polls);
    return 0;
}

long rssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string l;
    while (std::getline(in, l)) {
        if (l.rfind("VmRSS:", 0) == 0)
            return std::atol(l.c_str() + 6);
    }
    return -1;
}

int memory(const char *program, int wanted)
{
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    int n = static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(wanted), lim.rlim_cur - 64));
    int out[2];
    if (pipe(out) != 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::string most = std::to_string(n + 2);
        execl(program, program, "--srcp", "127.0.0.1:0", "--no-http", "--no-withrottle", "--max-srcp", most.c_str(),
              "--max-srcp-per-peer", most.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    while (text.find('\n') == std::string::npos) {
        ssize_t r = ::read(out[0], buf, sizeof buf);
        if (r <= 0)
            fail("vantrod did not start");
        text.append(buf, static_cast<size_t>(r));
    }
    int port = std::atoi(text.c_str() + text.rfind(':') + 1);
    {
        // One session first, so that what every session shares is already there.
        Connection warm(port);
        warm.handshake("COMMAND");
        warm.send("GET 1 POWER\n");
        warm.line();
    }
    std::this_thread::sleep_for(300ms);
    long before = rssKiB(pid);
    std::vector<std::unique_ptr<Connection>> sessions;
    for (int i = 0; i < n; ++i) {
        sessions.push_back(std::make_unique<Connection>(port));
        sessions.back()->handshake(i % 2 ? "INFO" : "COMMAND");
    }
    std::this_thread::sleep_for(500ms);
    long after = rssKiB(pid);
    sessions.clear();
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    close(out[0]);
    double perSession = (after - before) * 1024.0 / n;
    std::printf("{\"sessions\": %d, \"rss_before_kib\": %ld, \"rss_after_kib\": %ld, \"bytes_per_session\": %.1f}\n",
                n, before, after, perSession);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "latency")
        return latency(argc > 2 ? std::atoi(argv[2]) : 1000);
    if (mode == "contacts")
        return contacts(argc > 2 ? std::atoi(argv[2]) : 100);
    if (mode == "debounce")
        return contacts(argc > 2 ? std::atoi(argv[2]) : 100, argc > 3 ? std::atoi(argv[3]) : 50);
    if (mode == "throttles")
        return throttles(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? std::atoi(argv[3]) : 10,
                         argc > 4 ? std::atoi(argv[4]) : 50);
    if (mode == "throttle-stops")
        return throttleStops(argc > 2 ? std::atoi(argv[2]) : 5, argc > 3 ? std::atoi(argv[3]) : 1000,
                             argc > 4 ? std::atoi(argv[4]) : 50);
    if (mode == "memory" && argc > 2)
        return memory(argv[2], argc > 3 ? std::atoi(argv[3]) : 1000);
    std::fprintf(stderr, "usage: %s latency [samples] | contacts [trials] | debounce [trials] [delay ms] | "
                         "throttles [clients] [seconds] [hz] | throttle-stops [clients] [samples] [hz] | "
                         "memory <vantrod> [sessions]\n", argv[0]);
    return 2;
}
