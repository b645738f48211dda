// The MQTT bridge's figures, printed as one JSON line: the bridge in-process on a layout
// model whose line takes every command, Debian's mosquitto on a free loopback port, and a
// subscriber (libmosquitto) that reads everything under the prefix.
//   mqtt_bench latency [trials]   a contact's report reaching the model to the subscriber's
//                                 message of it (one change at a time, at random gaps)
//   mqtt_bench burst [bursts]     10,000 contact changes in one turn of the loop: the
//                                 messages the subscriber got at QoS 1, the last one's arrival

#include "layout/layout_model.h"
#include "mqtt/mqtt_bridge.h"
#include "mqtt/vantro_topics.h"

#include "bench_socket.h"

#include <mosquitto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

namespace asio = boost::asio;
using namespace std::chrono;
using bench::fail;
using bench::kGuard;
using bench::nowNanos;
using bench::percentile;

// Measures how long contact changes take from the layout model through the MQTT bridge and a real
// broker to a subscriber. Broker runs mosquitto as a child process, Subscriber counts and stamps
// messages on libmosquitto's thread, and World runs the model and the bridge on a loop thread. The
// main thread posts changes through World::change and then blocks in Subscriber::waitFor until the
// running total of messages is reached. The subscriber has to be subscribed before World starts,
// because the count begins with the bridge's first full state.
const char *const bench::kBenchName = "mqtt_bench";

extern char **environ;

namespace {

// The subscriber's filter and its topic comparison spell this prefix out again, so all three have
// to change together.
const std::string kPrefix = "vantro/bench";
// Has to stay below max_queued_messages in the broker's configuration, or the broker may drop part
// of a burst.
const int kBurst = 10000;

class AcceptingLine : public vantrod::LayoutLine {
public:
    bool go() override { return true; }
    bool stop() override { return true; }
    bool setTrain(int, int, bool, bool) override { return true; }
    bool reverseTrain(int, bool) override { return true; }
    bool setElement(int, bool) override { return true; }
};

int freePort()
{
    // The address is bound with port 0, so the kernel picks a free port, which getsockname then
    // reads back. The socket is closed so that mosquitto can bind the same port.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size) != 0)
        fail("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

// mosquitto with a configuration of its own; a subscriber's queue large enough for a burst
// (the broker's default keeps 1,000 per client).
struct Broker {
    Broker()
    {
        char dir[] = "/tmp/mqtt-bench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            fail("mkdtemp");
        folder = dir;
        port = freePort();
        conf = folder + "/mosquitto.conf";
        // The folder from mkdtemp is open to its owner only; "user root" keeps a broker started as
        // root from switching to another account. Without persistence no database file is written
        // there.
        std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                            << "user root\nmax_queued_messages 100000\nlog_dest none\n";
        const char *argv[] = {"/usr/sbin/mosquitto", "-c", conf.c_str(), nullptr};
        // posix_spawn returns an error number, and success only means that the process was
        // started. It may not be listening yet, which is why the subscriber retries its
        // connection.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            fail("cannot start mosquitto");
    }
    ~Broker()
    {
        // The broker is reaped before its configuration is deleted, and rmdir succeeds only on an
        // empty folder.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        std::remove(conf.c_str());
        rmdir(folder.c_str());
    }
    std::string folder, conf;
    int port = 0;
    // The destructor must never see this -1, for which kill would signal every process it may
    // reach. A failed constructor ends the process through fail, so it does not.
    pid_t pid = -1;
};

// Reads everything under the prefix; notes each contact message's arrival.
class Subscriber {
public:
    explicit Subscriber(int port)
    {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *s = static_cast<Subscriber *>(self);
            // Taken before the lock, so waiting for the mutex does not add to the latency.
            const int64_t at = nowNanos();
            if (std::strncmp(m->topic, "vantro/bench/contact/", 21) != 0)
                return;
            std::lock_guard<std::mutex> lock(s->mutex_);
            // The broker sets the retain flag on stored messages it sends because of a new
            // subscription. Those are not counted; only messages published while subscribed are.
            if (!m->retain) {
                ++s->contacts_;
                s->lastAt_ = at;
                s->lastPayload_.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
            }
            s->changed_.notify_all();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto *, void *self, int, int, const int *) {
            auto *s = static_cast<Subscriber *>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->subscribed_ = true;
            s->changed_.notify_all();
        });
        // Tries again every 20 ms, as the broker was spawned only a moment ago and may still be
        // starting.
        for (auto until = steady_clock::now() + kGuard; mosquitto_connect(mosq_, "127.0.0.1", port, 30) != 0;) {
            if (steady_clock::now() > until)
                fail("the subscriber cannot connect");
            std::this_thread::sleep_for(milliseconds(20));
        }
        mosquitto_loop_start(mosq_);
        mosquitto_subscribe(mosq_, nullptr, "vantro/bench/#", 1);
        // The predicate also covers an acknowledgement that came before this wait began.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kGuard, [this] { return subscribed_; }))
            fail("not subscribed");
    }
    ~Subscriber()
    {
        // The disconnect lets the network thread finish, loop_stop joins it without force, and
        // only then may the handle its callbacks use be destroyed.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // Waits until n live contact messages came in all; the last one's arrival.
    int64_t waitFor(long n)
    {
        // n counts from the subscription, not from the previous call. If more than n have arrived,
        // the time returned is that of the latest.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kGuard, [&] { return contacts_ >= n; }))
            fail("messages missing: " + std::to_string(contacts_) + " of " + std::to_string(n));
        return lastAt_;
    }
    long contacts()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return contacts_;
    }

private:
    mosquitto *mosq_;
    // Guards the fields below, which the callbacks write on libmosquitto's thread and the main
    // thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    long contacts_ = 0;
    int64_t lastAt_ = 0;
    std::string lastPayload_;
};

struct World {
    // 16 modules of 16 contacts each make the 256 contacts that main waits for first.
    explicit World(int port) : model(line, 16)
    {
        std::vector<std::unique_ptr<vantrod::mqtt::TopicShape>> shapes;
        shapes.push_back(std::make_unique<vantrod::mqtt::VantroTopics>(kPrefix));
        vantrod::mqtt::MqttBridge::Settings s;
        s.client.host = "127.0.0.1";
        s.client.port = port;
        s.client.clientId = "mqtt-bench";
        s.broker = "127.0.0.1:" + std::to_string(port);
        s.status = kPrefix + "/status";
        bridge = std::make_unique<vantrod::mqtt::MqttBridge>(loop, model, std::move(shapes), s,
                                                            [] { return vantrod::mqtt::LineState{true, ""}; });
        // Posted rather than called, so the bridge starts on the loop's thread, where the changes
        // to the model are made too.
        asio::post(loop, [this] { bridge->start(); });
        thread = std::thread([this] { loop.run(); });
    }
    ~World()
    {
        // The bridge closes and is destroyed on the loop's thread. Dropping the work guard then
        // lets run() return once the posted handlers are done, and the join can finish.
        std::promise<void> closed;
        asio::post(loop, [&] { bridge->close([&] { closed.set_value(); }); });
        closed.get_future().wait_for(kGuard);
        asio::post(loop, [this] { bridge.reset(); });
        work.reset();
        thread.join();
    }
    // The changes, made on the loop in one turn; the time the first reached the model.
    int64_t change(const std::vector<std::pair<int, bool>> &contacts)
    {
        std::promise<int64_t> made;
        // Capturing by reference works because the caller blocks on the future until the handler
        // has finished its changes. The stamp is taken inside the handler, so the wait for the
        // loop's turn is not measured.
        asio::post(loop, [&] {
            const int64_t at = nowNanos();
            for (const auto &[address, on] : contacts)
                model.contactChanged((address - 1) / 16, (address - 1) % 16 + 1, on);
            made.set_value(at);
        });
        return made.get_future().get();
    }
    AcceptingLine line;
    vantrod::LayoutModel model;
    asio::io_context loop{1};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work{
        new asio::executor_work_guard<asio::io_context::executor_type>(loop.get_executor())};
    std::unique_ptr<vantrod::mqtt::MqttBridge> bridge;
    std::thread thread;
};

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "latency";
    const int trials = argc > 2 ? std::atoi(argv[2]) : (mode == "burst" ? 5 : 1000);
    mosquitto_lib_init();
    // Destruction runs in reverse: the bridge closes while the broker still runs, then the
    // subscriber leaves, and the broker ends last.
    Broker broker;
    Subscriber sub(broker.port);
    World w(broker.port);
    // The whole state first: 256 contacts.
    long seen = 256;
    sub.waitFor(seen);
    std::mt19937 random(7);
    if (mode == "latency") {
        std::vector<double> added;
        std::vector<bool> state(65, false);
        for (int i = 0; i < trials; ++i) {
            std::this_thread::sleep_for(microseconds(500 + random() % 2000));
            const int address = 1 + i % 64;
            // Flipped on each visit, so a trial always reports a new state: address 1 goes on at i
            // = 0 and off at i = 64. Slot 0 of the vector stays unused.
            state[address] = !state[address];
            const int64_t made = w.change({{address, state[address]}});
            const int64_t got = sub.waitFor(++seen);
            added.push_back(static_cast<double>(got - made) / 1e6);
        }
        std::printf("{\"trials\": %d, \"added_median_ms\": %.4f, \"added_p99_ms\": %.4f, \"added_max_ms\": %.4f}\n",
                    trials, percentile(added, 50), percentile(added, 99),
                    *std::max_element(added.begin(), added.end()));
    } else if (mode == "burst") {
        std::vector<double> last;
        std::vector<bool> state(257, false);
        long lost = 0;
        for (int b = 0; b < trials; ++b) {
            std::vector<std::pair<int, bool>> changes;
            for (int i = 0; i < kBurst; ++i) {
                const int address = 1 + i % 256;
                // 10,000 is 39 rounds of 256 plus 16, so contacts 1 to 16 flip 40 times and the
                // others 39. The states carry over into the next burst.
                state[address] = !state[address];
                changes.push_back({address, state[address]});
            }
            const int64_t made = w.change(changes);
            seen += kBurst;
            const int64_t got = sub.waitFor(seen);
            last.push_back(static_cast<double>(got - made) / 1e6);
            // Leaves time for surplus messages; taking the real count as the new base below keeps
            // them from satisfying the next burst's wait.
            std::this_thread::sleep_for(milliseconds(200));
            lost += seen - sub.contacts() < 0 ? 0 : seen - sub.contacts();
            seen = sub.contacts();
        }
        std::printf("{\"bursts\": %d, \"changes\": %d, \"lost\": %ld, \"last_median_ms\": %.2f, \"last_max_ms\": %.2f}\n",
                    trials, kBurst, lost, percentile(last, 50), *std::max_element(last.begin(), last.end()));
    } else {
        fail("mode: latency or burst");
    }
    return 0;
}
