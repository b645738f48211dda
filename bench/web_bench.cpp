// The web panel's figures, printed as one JSON line:
//   web_bench events [trials]     a contact change in the simulator to its WebSocket message at
//                                 the last of 50 connected pages, beside the change's arrival
//                                 in the layout model (in-process daemon, simulated layout)
//   web_bench state [seconds]     GET /api/state requests per second from 8 keep-alive clients
//   web_bench burst [trials]      bursts of 10,000 changes to 20 reading pages and one that
//                                 does not read: readers dropped, and the last change's arrival
//                                 at the last page after the burst was made

#include "line/engine_link.h"
#include "http_server.h"
#include "layout/layout_model.h"
#include "line_counters.h"

#include "bench_socket.h"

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
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace std::chrono;
using namespace std::chrono_literals;
using bench::fail;
using bench::kGuard;
using bench::nowNanos;
using bench::percentile;

const char *const bench::kBenchName = "web_bench";

namespace {

// A page: WebSocket frames from the server are unmasked, so a JSON text shows as it is
// in the bytes.
class Client : public bench::Client {
public:
    using bench::Client::Client;
    // Returns only once the server's first state message is in, so the page is already receiving
    // events before a caller makes a change. The fixed key will do because the server's accept
    // value is not compared.
    void openEvents()
    {
        send("GET /api/events?batch=lines HTTP/1.1\r\nHost: " + host() +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        waitFor("\"type\":\"state\"");
    }
};

// Notes when a contact change reaches the model (on the loop's thread).
class Arrival : public vantrod::LayoutModel::Listener {
public:
    // Atomic because the loop's thread writes it and the bench's thread reads it. A later contact
    // change overwrites an earlier one, so a trial resets it to 0 and makes a single change.
    std::atomic<int64_t> at{0};
    void layoutChanged(const vantrod::LayoutModel::Change &c) override
    {
        if (c.group == vantrod::LayoutModel::Group::Contact)
            at = nowNanos();
    }
};

// The daemon's core with the web panel in this process, its loop on a thread. A first
// listener given is told of each change before the pages are.
class InProcessDaemon {
public:
    // The first listener subscribes before the HTTP server is constructed, which is what puts it
    // ahead of the pages. All of this runs before the loop's thread exists, so the model needs no
    // posting here.
    explicit InProcessDaemon(vantrod::LayoutModel::Listener *first = nullptr)
        : model_(line_, 4), contacts_(loop_, model_, vantrod::ContactDebounce())
    {
        if (first != nullptr)
            model_.subscribe(first);
        vantrod::web::HttpServer::Settings s;
        // Port 0 lets the system pick a free port; port() reads back the one chosen.
        s.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        s.health = [this] { return vantrod::web::lineCounters(health_.sample()); };  // the daemon's own sample
        server_ = std::make_unique<vantrod::web::HttpServer>(loop_, model_, s);
        if (!vantrod::startEngine(loop_, contacts_, 4, 0, 0x3F8))
            fail("the engine did not start");
        line_.startFeeding();
        server_->start();
        // Started last, when everything the loop's handlers use is in place. The work guard keeps
        // run() from returning while no handler is pending, so the loop ends only through stop().
        thread_ = std::thread([this] {
            auto work = asio::make_work_guard(loop_);
            loop_.run();
        });
    }
    // The order matters. Sessions are closed on the loop's thread while it still runs, and the
    // wait makes sure that has happened before stop() could leave the handler unrun. After the
    // join no handler can be using the server, so it can be destroyed; feeding and the engine stop
    // last.
    ~InProcessDaemon()
    {
        std::promise<void> closed;
        asio::post(loop_, [&] {
            server_->closeSessions();
            closed.set_value();
        });
        closed.get_future().wait();
        loop_.stop();
        thread_.join();
        server_.reset();
        line_.stopFeeding();
        vantrod::stopEngine();
    }
    int port() const { return server_->localEndpoint().port(); }
    size_t eventSessions() const { return server_->eventSessionCount(); }  // on the loop
    vantrod::LayoutModel &model() { return model_; }
    asio::io_context &loop() { return loop_; }

private:
    // Declared first and so destroyed last, since the contact filter and the server are built on
    // it. The 1 tells asio that a single thread runs the loop; posting from other threads is still
    // allowed.
    asio::io_context loop_{1};
    vantrod::VantroLine line_;
    vantrod::LayoutModel model_;
    vantrod::LineHealth health_;
    vantrod::ContactFilter contacts_;
    std::unique_ptr<vantrod::web::HttpServer> server_;
    std::thread thread_;
};

// Each trial takes three times: just before the simulated contact is set, when the model hears of
// it, and when the last page has the message. With these at 0, 4 and 5.5 ms, engine is 4, added is
// 1.5 and total is 5.5.
int events(int trials)
{
    const int kPages = 50;
    auto &sim = vantro::sim::Simulator::instance();
    // With the trains stopped they make no contact changes of their own, which would overwrite the
    // arrival time.
    sim.setTrainsRunning(false);
    std::vector<double> engine, added, total;
    // Declared outside the block so that it outlives the daemon whose model holds a pointer to it.
    Arrival arrival;
    {
        InProcessDaemon d(&arrival);
        std::vector<std::unique_ptr<Client>> pages;
        for (int i = 0; i < kPages; ++i) {
            pages.push_back(std::make_unique<Client>(d.port()));
            pages.back()->openEvents();
        }
        // A fixed seed gives the same sequence of delays in every run, each from 5 to just under
        // 45 ms.
        std::mt19937 random(8080);
        for (int i = 0; i < trials; ++i) {
            std::this_thread::sleep_for(microseconds(5000 + random() % 40000));  // anywhere in a poll cycle
            // Alternating on and off makes each trial after the first a real change from what the
            // one before it left.
            const bool on = i % 2 == 0;
            const std::string want = std::string("\"address\":1,\"module\":0,\"contact\":1,\"value\":") +
                                     (on ? "true" : "false");
            // A message with the same value came two trials earlier; left in the buffer, it would
            // match at once and end the trial too soon.
            for (auto &p : pages)
                p->clear();
            arrival.at = 0;
            const int64_t t0 = nowNanos();
            sim.setContact(0, 1, on ? vantro::sim::ContactMode::On : vantro::sim::ContactMode::Off);
            std::vector<pollfd> fds;
            for (auto &p : pages)
                fds.push_back({p->fd(), POLLIN, 0});
            int left = kPages;
            std::vector<bool> got(kPages, false);
            int64_t last = 0;
            auto deadline = steady_clock::now() + kGuard;
            while (left > 0) {
                if (steady_clock::now() > deadline)
                    fail("an event did not come");
                // The 100 ms limit brings the loop back to the deadline check even when no page
                // receives anything.
                if (::poll(fds.data(), fds.size(), 100) <= 0)
                    continue;
                for (int k = 0; k < kPages; ++k) {
                    if (got[k] || !(fds[k].revents & POLLIN))
                        continue;
                    pages[k]->pump();
                    if (pages[k]->has(want)) {
                        got[k] = true;
                        // A page that has its message is no longer polled for input, so further
                        // data for it cannot keep waking the loop.
                        fds[k].events = 0;
                        --left;
                        // Overwritten by each page that finishes, so after the loop it holds the
                        // time of the slowest one.
                        last = nowNanos();
                    }
                }
            }
            // Already set for this trial, because the listener is told before the pages and every
            // page has the message by now.
            const int64_t model = arrival.at.load();
            engine.push_back((model - t0) / 1e6);
            added.push_back((last - model) / 1e6);
            total.push_back((last - t0) / 1e6);
        }
        // The model is used on the loop's thread, so the listener is removed there, and the wait
        // holds the daemon's teardown back until that is done.
        std::promise<void> gone;
        asio::post(d.loop(), [&] {
            d.model().unsubscribe(&arrival);
            gone.set_value();
        });
        gone.get_future().wait();
        pages.clear();
    }
    std::printf("{\"trials\": %d, \"pages\": %d, \"engine_median_ms\": %.3f, \"engine_p99_ms\": %.3f, "
                "\"added_median_ms\": %.3f, \"added_p99_ms\": %.3f, \"added_max_ms\": %.3f, "
                "\"total_median_ms\": %.3f, \"total_p99_ms\": %.3f}\n",
                trials, kPages, percentile(engine, 50), percentile(engine, 99), percentile(added, 50),
                percentile(added, 99), percentile(added, 100), percentile(total, 50),
                percentile(total, 99));
    return 0;
}

// One keep-alive client asking for the state until the end; the number of answers.
long stateClient(int port, steady_clock::time_point end)
{
    Client c(port);
    const std::string req = "GET /api/state HTTP/1.1\r\nHost: " + c.host() + "\r\n\r\n";
    long answers = 0;
    // The end is checked only between requests: one begun just before it is still finished and
    // counted, so the caller measures the real elapsed time instead of using the seconds asked
    // for.
    while (steady_clock::now() < end) {
        c.send(req);
        // The whole answer: its header, then Content-Length bytes.
        auto deadline = steady_clock::now() + kGuard;
        for (;;) {
            std::string &in = c.in();
            size_t head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                // The name must be found before the blank line; a match beyond it would be in the
                // body, not the header.
                size_t cl = in.find("Content-Length: ");
                if (cl == std::string::npos || cl > head)
                    fail("answer without Content-Length");
                // 16 is the length of "Content-Length: ". With the blank line at 120 and a length
                // of 500, the answer is complete at 120 + 4 + 500 = 624 bytes.
                size_t length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
                if (in.size() >= head + 4 + length) {
                    if (in.compare(0, 12, "HTTP/1.1 200") != 0)
                        fail("state not answered with 200");
                    // Removes exactly one answer, so the next search starts at the beginning of
                    // the next header.
                    in.erase(0, head + 4 + length);
                    break;
                }
            }
            if (steady_clock::now() > deadline)
                fail("no answer within the guard");
            pollfd p{c.fd(), POLLIN, 0};
            ::poll(&p, 1, 100);
            c.pump();
        }
        ++answers;
    }
    return answers;
}

int state(double seconds)
{
    const int kClients = 8;
    vantro::sim::Simulator::instance().setTrainsRunning(false);
    long total = 0;
    double elapsed = 0;
    {
        InProcessDaemon d;
        const auto start = steady_clock::now();
        // One end time is shared by all the clients. The cast turns a fractional count such as 0.5
        // seconds into the clock's own ticks.
        const auto end = start + duration_cast<steady_clock::duration>(duration<double>(seconds));
        std::vector<std::future<long>> clients;
        // The async policy gives each client a thread of its own; a deferred one would not start
        // until get(), and the clients would run one after another.
        for (int i = 0; i < kClients; ++i)
            clients.push_back(std::async(std::launch::async, stateClient, d.port(), end));
        for (auto &c : clients)
            total += c.get();
        // Taken after the last client has returned, so the requests finished past the end are
        // matched by the time they took: 24,000 answers in 3.002 s make 7,994.7 a second.
        elapsed = duration<double>(steady_clock::now() - start).count();
    }  // the engine prints its statistics as it stops: before the figures
    std::printf("{\"clients\": %d, \"seconds\": %.3f, \"requests\": %ld, \"requests_per_s\": %.1f}\n",
                kClients, elapsed, total, total / elapsed);
    return 0;
}

// A page that never reads, with a small receive buffer: its backlog grows at once.
int stalledPage(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    // Set before connect, because the receive window offered to the server is settled from the
    // buffer size during the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        fail(std::string("connect: ") + std::strerror(errno));
    const std::string upgrade = "GET /api/events?batch=lines HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size()))
        fail("short send");
    // The caller owns the descriptor and must keep it open for as long as the page is to stay
    // connected.
    return fd;
}

// Counts a pattern in a byte stream that arrives in pieces.
class Counter {
public:
    explicit Counter(std::string pattern) : pattern_(std::move(pattern)) {}
    // Returns the total over all calls, not just this piece. A pattern cut in two is found once
    // its rest arrives: after a piece ending in "type":"con the next one beginning with tact"
    // completes it.
    long add(const char *data, size_t size)
    {
        carry_.append(data, size);
        for (size_t at = 0; (at = carry_.find(pattern_, at)) != std::string::npos; at += pattern_.size())
            ++count_;
        // Keeps one byte less than the pattern, 15 for the 16-character contact text. That is
        // enough to complete a split match, yet too short to contain a whole one that would be
        // counted again.
        if (carry_.size() >= pattern_.size())
            carry_.erase(0, carry_.size() - (pattern_.size() - 1));
        return count_;
    }
    long count() const { return count_; }

private:
    std::string pattern_;
    std::string carry_;
    long count_ = 0;
};

// Changes go straight into the model on the loop's thread, without the engine or the contact
// filter, so the figures cover only the way from the model to the pages.
int burst(int trials)
{
    const int kPages = 20;
    const long kChanges = 10000;
    vantro::sim::Simulator::instance().setTrainsRunning(false);
    std::vector<double> last, made;
    long readersDropped = 0;
    bool stalledDropped = false;
    {
        InProcessDaemon d;
        const int stalled = stalledPage(d.port());
        std::vector<std::unique_ptr<Client>> pages;
        std::vector<Counter> counters;
        for (int i = 0; i < kPages; ++i) {
            pages.push_back(std::make_unique<Client>(d.port()));
            pages.back()->openEvents();
            counters.emplace_back("\"type\":\"contact\"");
        }
        // Kept across trials: a page dropped in one burst stays out of the later ones and is
        // counted as dropped once.
        std::vector<bool> open(kPages, true);
        // Runs on across trials, as the counters do. 10,000 is 156 rounds of 64 and 16 more, so a
        // burst starting again from 0 would set those 16 contacts to the value they already have.
        long n = 0;  // changes made so far; each flips one of the 64 contacts
        for (int t = 0; t < trials; ++t) {
            std::this_thread::sleep_for(milliseconds(20));
            // The posted handlers hold references to these two, so this turn of the loop must not
            // end before the last handler has run.
            std::atomic<int64_t> begun{0}, ended{0};
            // One change a turn of the loop, as the engine posts them.
            for (long i = 0; i < kChanges; ++i, ++n) {
                asio::post(d.loop(), [&d, &begun, &ended, i, n, kChanges] {
                    if (i == 0)
                        begun = nowNanos();
                    // n picks module 0 to 3 and contact 1 to 16, and the value turns over every 64
                    // changes. For n = 70 that is module 0, contact 7, off; n = 6 had set the same
                    // contact on.
                    d.model().contactChanged(static_cast<int>(n / 16 % 4), static_cast<int>(n % 16) + 1,
                                             n / 64 % 2 == 0);
                    if (i == kChanges - 1)
                        ended = nowNanos();
                });
            }
            // A total since the first trial, like the counters: 10,000 after the first burst,
            // 20,000 after the second.
            const long want = n;
            std::vector<pollfd> fds;
            for (auto &p : pages)
                fds.push_back({p->fd(), POLLIN, 0});
            int64_t lastAt = 0;
            auto deadline = steady_clock::now() + kGuard;
            for (;;) {
                int left = 0;
                // Dropped pages are left out, so the wait also ends when the pages still short of
                // the total have all been dropped.
                for (int k = 0; k < kPages; ++k)
                    left += open[k] && counters[k].count() < want;
                if (left == 0)
                    break;
                if (steady_clock::now() > deadline) {
                    std::string counts;
                    for (auto &c : counters)
                        counts += " " + std::to_string(c.count());
                    fail("a burst of " + std::to_string(kChanges) + " changes did not reach every page; " +
                         std::to_string(want) + " made, the pages have" + counts);
                }
                if (::poll(fds.data(), fds.size(), 100) <= 0)
                    continue;
                for (int k = 0; k < kPages; ++k) {
                    if (!open[k] || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    char buf[65536];
                    // Read past the client's own buffer and straight into the counter, which keeps
                    // only a short tail of a large burst.
                    ssize_t got = ::recv(pages[k]->fd(), buf, sizeof buf, MSG_DONTWAIT);
                    // Zero means the daemon closed the connection, and an error such as a reset
                    // counts the same. EAGAIN and EINTR only mean that nothing was read this time.
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                        open[k] = false;  // dropped by the daemon
                        fds[k].events = 0;
                        ++readersDropped;
                        continue;
                    }
                    // The latest time at which some page reached the total, which makes it the
                    // arrival at the slowest page.
                    if (got > 0 && counters[k].add(buf, static_cast<size_t>(got)) >= want)
                        lastAt = std::max(lastAt, nowNanos());
                }
            }
            // If every page is dropped, the loop above can end while changes are still queued.
            // Waiting here gives a valid end time and keeps begun and ended alive until the last
            // handler is done with them.
            while (ended.load() == 0)
                std::this_thread::sleep_for(microseconds(100));
            made.push_back((ended - begun) / 1e6);
            // Counted from the end of the burst: made at 30 ms and received at 34 ms gives 4. A
            // page can have the last change before ended is stamped, and with no page left lastAt
            // is still 0; both give 0, not a negative time.
            last.push_back(std::max<int64_t>(0, lastAt - ended) / 1e6);
        }
        std::promise<size_t> count;
        asio::post(d.loop(), [&] { count.set_value(d.eventSessions()); });
        // The stalled page is gone if the daemon counts only the readers still open. With one of
        // the 20 readers dropped, 19 sessions give true, while 20 mean that the stalled one is
        // still held.
        stalledDropped = count.get_future().get() == static_cast<size_t>(kPages - readersDropped);
        ::close(stalled);
        pages.clear();
    }
    std::printf("{\"trials\": %d, \"pages\": %d, \"changes\": %ld, \"readers_dropped\": %ld, "
                "\"stalled_dropped\": %s, \"made_median_ms\": %.3f, \"last_median_ms\": %.3f, "
                "\"last_p99_ms\": %.3f, \"last_max_ms\": %.3f}\n",
                trials, kPages, kChanges, readersDropped, stalledDropped ? "true" : "false",
                percentile(made, 50), percentile(last, 50), percentile(last, 99), percentile(last, 100));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Writing to a connection the other side has closed then returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "events")
        return events(argc > 2 ? std::atoi(argv[2]) : 100);
    if (mode == "state")
        return state(argc > 2 ? std::atof(argv[2]) : 3.0);
    if (mode == "burst")
        return burst(argc > 2 ? std::atoi(argv[2]) : 30);
    std::fprintf(stderr, "usage: %s events [trials] | state [seconds] | burst [trials]\n", argv[0]);
    return 2;
}
