// The panel's server in this process over a layout model with a fake line: a page
// that stops reading is dropped alone; pages that read get every change, also
// of a burst.

#include "event_stream.h"
#include "fake_automations.h"
#include "http_client.h"
#include "http_server.h"
#include "sim_control.h"
#include "taking_line.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

using namespace vantro::test;
namespace asio = boost::asio;

namespace {


// Runs the HttpServer on an io_context with a thread of its own, so a test can act as a blocking
// client of it in the same process. Once that thread runs, the model and the server belong to it,
// and tests reach both through onLoop().
class Server {
public:
    explicit Server(size_t backlogBytes = vantrod::web::HttpServer::Settings{}.eventBacklogBytes,
                    size_t budgetBytes = vantrod::web::HttpServer::Settings{}.eventBudgetBytes,
                    vantrod::Automations *automations = nullptr)
        : model_(line_, 16)
    {
        vantrod::web::HttpServer::Settings s;
        // Port 0 lets the system pick a free port, so tests running side by side do not collide;
        // port() reads the chosen one back.
        s.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        s.eventBacklogBytes = backlogBytes;
        s.eventBudgetBytes = budgetBytes;
        server_ = std::make_unique<vantrod::web::HttpServer>(loop_, model_, s, automations);
        // Started before the thread exists, so nothing else touches the server yet and port() is
        // valid as soon as the constructor returns.
        server_->start();
        thread_ = std::thread([this] {
            // Without the work guard run() would return as soon as no handler was pending, and a
            // later onLoop() would wait forever. With it only stop() ends the loop.
            auto work = asio::make_work_guard(loop_);
            loop_.run();
        });
    }
    int port() const { return server_->localEndpoint().port(); }
    template <class F>
    auto onLoop(F f)
    {
        // Runs f on the loop's thread and hands back its result, or rethrows its exception,
        // through the future. The posted handler holds the task by reference, which holds good
        // because get() blocks this frame until the task has run. Called from the loop's own
        // thread it would wait for itself.
        std::packaged_task<decltype(f())()> task(f);
        auto result = task.get_future();
        asio::post(loop_, [&task] { task(); });
        return result.get();
    }
    ~Server()
    {
        // Sessions are closed on the loop's thread while it still runs; only then is the loop
        // stopped and joined. After the join no handler can run while the members are destroyed.
        onLoop([&] { server_->closeSessions(); });
        loop_.stop();
        thread_.join();
    }
    vantrod::LayoutModel &model() { return model_; }
    vantrod::web::HttpServer &server() { return *server_; }

private:
    // The order of these members matters: the model is built on the line, and the server on the
    // loop and the model. Destruction goes the other way, so the server goes before what it was
    // given.
    asio::io_context loop_{1};
    TakingLine line_;
    vantrod::LayoutModel model_;
    std::unique_ptr<vantrod::web::HttpServer> server_;
    std::thread thread_;
};

} // namespace

TEST(WebServer, APageThatStopsReadingIsDroppedAlone)
{
    // A backlog of 16 KiB, far below the 256 KiB and 1 MiB used in later tests, so that a few
    // events per round are enough to overflow it.
    Server s(16 * 1024);
    Events stalled(s.port(), "", 4096);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.next());  // the state; then it reads no more

    // A page that reads, on a thread of its own, until the last change.
    Events reader(s.port());
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.next());
    std::promise<long> readerDone;
    // Counted on the reader's thread and polled by the test between rounds, hence atomic.
    std::atomic<long> count{0};
    std::thread readerThread([&] {
        for (;;) {
            auto m = reader.nextChange();
            if (!m) {
                // The stream ended before the last change. The negative count can never equal the
                // number of changes made, so the comparison at the end fails.
                readerDone.set_value(-count);
                return;
            }
            // The mark for the end: contactChanged(15, 16, true) gives address 15 * 16 + 16 = 256.
            // The rounds before it use only 0 as the first argument, so addresses 1 to 16, and
            // cannot end the reader early. The mark itself is not counted.
            if (m->find("\"address\":256") != std::string::npos) {
                readerDone.set_value(count);
                return;
            }
            ++count;
        }
    });
    // The reading page keeps up with the changes; the stalled one takes none.
    ASSERT_TRUE(waitUntil(
        [&] { return s.onLoop([&] { return s.server().eventSessionCount(); }) == 2; }, kHangGuard));

    // Contact changes, a few per turn of the loop, until the stalled page is dropped.
    long changes = 0;
    bool dropped = false;
    // Ends at the first round that finds one session left. The limit on rounds keeps the test
    // finite if the stalled page is never dropped.
    for (int round = 0; round < 20000 && !dropped; ++round) {
        dropped = s.onLoop([&] {
            // Sixteen contacts are set in one round and cleared in the next, so each call changes
            // a state. Change 17, for example, is contact 17 % 16 + 1 = 2, and 17 / 16 = 1 is odd,
            // so it is cleared.
            for (int i = 0; i < 16; ++i, ++changes)
                s.model().contactChanged(0, static_cast<int>(changes % 16) + 1, (changes / 16) % 2 == 0);
            // The count says only that one page went, not which; the reader's total at the end
            // shows that it was not the reading one.
            return s.server().eventSessionCount() == 1;
        });
        const auto guard = std::chrono::steady_clock::now() + kHangGuard;
        // The next round waits until the reader has all changes so far. Its own backlog thus stays
        // at a round's worth, and only the stalled page's can grow.
        while (count.load() < changes && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (count.load() < changes) {
            // Not a fatal assertion: that would return with readerThread still joinable, and
            // destroying such a thread terminates the process.
            ADD_FAILURE() << "the reading page fell behind";
            break;
        }
    }
    EXPECT_TRUE(dropped);
    s.onLoop([&] {
        s.model().contactChanged(15, 16, true);
        return 0;
    });
    // The promise may have been set already; its shared state keeps the value, so taking the
    // future this late loses nothing.
    auto received = readerDone.get_future();
    readerThread.join();
    EXPECT_EQ(received.get(), changes) << "the reading page missed changes or was dropped";
}

// A client that did not ask for batches gets each event as a message of its own, also
// when a burst waits for it, and keeps up.
TEST(WebServer, APlainStreamGetsOneEventAMessage)
{
    constexpr int kBurst = 2000;
    Server s;
    Events plain(s.port(), "", 0, false);
    ASSERT_TRUE(plain.connected());
    // Reading the state first leaves only later events to count, and shows the stream is open
    // before the burst is made.
    ASSERT_TRUE(plain.nextMessage());  // the state
    s.onLoop([&] {
        // Walks all 256 contacts, then walks them again with the opposite state, so no change
        // repeats the one before. For i = 300: first argument 300 / 16 % 16 = 2, contact 300 % 16
        // + 1 = 13, and 300 / 256 = 1 is odd, so false.
        for (int i = 0; i < kBurst; ++i)
            s.model().contactChanged(i / 16 % 16, i % 16 + 1, i / 256 % 2 == 0);
        return 0;
    });
    int changes = 0;
    while (changes < kBurst) {
        auto m = plain.nextMessage();
        ASSERT_TRUE(m) << "the stream ended after " << changes << " changes";
        // Health events may arrive between the changes at any time and are not part of the burst.
        if (m->find("\"type\":\"health\"") != std::string::npos)
            continue;
        // Events put together in one message are separated by a newline, so a message without one
        // holds a single event.
        ASSERT_EQ(m->find('\n'), std::string::npos) << "several events in one message";
        ASSERT_NE(m->find("\"type\":\"contact\""), std::string::npos) << *m;
        ++changes;
    }
    EXPECT_EQ(s.onLoop([&] { return s.server().eventSessionCount(); }), 1u);
}

namespace {

// A page reading on a thread of its own, counting the changes it gets.
class Reader {
public:
    explicit Reader(int port) : events_(port)
    {
        // If the connection or the first state fails, no thread is started; running() then stays
        // false, and the test has to check it.
        if (!events_.connected() || !events_.next())  // the state
            return;
        thread_ = std::thread([this] {
            while (events_.nextChange())
                ++count_;
            // Runs when the stream has ended. An end before stop() counts as a loss, so tests must
            // call stop() before closeSessions().
            lost_ = !stop_;
        });
    }
    // The server closes the stream, then the reader ends.
    void stop() { stop_ = true; }
    // The join waits for the stream to end. Readers declared after the Server are destroyed before
    // it, so its destructor comes too late to end their streams; a test closes the sessions itself
    // first.
    ~Reader()
    {
        if (thread_.joinable())
            thread_.join();
    }
    // Tells that the thread was started, not that the stream is still open: a thread stays
    // joinable after its function returned. A later end shows in lost().
    bool running() const { return thread_.joinable(); }
    long count() const { return count_; }
    bool lost() const { return lost_; }

private:
    Events events_;
    std::thread thread_;
    std::atomic<long> count_{0};
    std::atomic<bool> stop_{false}, lost_{false};
};

} // namespace

TEST(WebServer, BurstsReachEveryReadingPageWholeWhileAPageThatDoesNotReadIsDropped)
{
    constexpr int kReaders = 20;
    constexpr int kBurst = 10000;
    Server s;
    Events stalled(s.port(), "", 4096);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.next());
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<Reader>(s.port()));
        ASSERT_TRUE(readers.back()->running());
    }
    // The server must count all 21 sessions before the first burst, since the test expects every
    // reader to get each change from the very first.
    ASSERT_TRUE(waitUntil(
        [&] { return s.onLoop([&] { return s.server().eventSessionCount(); }) == kReaders + 1; },
        kHangGuard));

    // Each burst made in one turn of the loop: all of it waits for every page at once.
    long changes = 0;
    bool dropped = false;
    for (int burst = 0; burst < 10 && !dropped; ++burst) {
        // Returns the number of sessions as seen in the same turn that made the burst, right after
        // its last change.
        dropped = s.onLoop([&] {
            for (int i = 0; i < kBurst; ++i, ++changes)
                s.model().contactChanged(static_cast<int>(changes / 16 % 16),
                                         static_cast<int>(changes % 16) + 1, changes / 256 % 2 == 0);
            return s.server().eventSessionCount() == kReaders;
        });
        for (auto &r : readers) {
            // Waiting for a loss as well lets a dropped reader fail the test at once instead of
            // after the whole guard time.
            ASSERT_TRUE(waitUntil([&] { return r->count() >= changes || r->lost(); },
                                                kHangGuard));
            ASSERT_FALSE(r->lost()) << "a reading page was dropped";
            // An exact match: after the second burst a reader must have 20000 changes, so a lost
            // event and a doubled one both fail.
            ASSERT_EQ(r->count(), changes);
        }
    }
    EXPECT_TRUE(dropped) << "the page that does not read was kept";
    EXPECT_EQ(s.onLoop([&] { return s.server().eventSessionCount(); }), static_cast<size_t>(kReaders));
    // All readers are told first, then the streams are closed; the other way round the expected
    // end would be recorded as a loss.
    for (auto &r : readers)
        r->stop();
    s.onLoop([&] {
        s.server().closeSessions();
        return 0;
    });
}

namespace {

// A page on the plain stream, reading on a thread of its own: one event a message.
class PlainReader {
public:
    // Works as Reader does, but the last argument asks for no batches, so that a newline in a
    // message can be noticed.
    explicit PlainReader(int port) : events_(port, "", 0, false)
    {
        if (!events_.connected() || !events_.nextMessage())  // the state
            return;
        thread_ = std::thread([this] {
            while (auto m = events_.nextChange()) {
                if (m->find('\n') != std::string::npos)
                    several_ = true;
                // Counted after the newline check, so a test that sees the full count also sees
                // what several() has to tell about those messages.
                ++count_;
            }
            lost_ = !stop_;
        });
    }
    void stop() { stop_ = true; }
    ~PlainReader()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool running() const { return thread_.joinable(); }
    long count() const { return count_; }
    bool lost() const { return lost_; }
    bool several() const { return several_; }

private:
    Events events_;
    std::thread thread_;
    std::atomic<long> count_{0};
    std::atomic<bool> stop_{false}, lost_{false}, several_{false};
};

// Makes n changes in one turn of the loop and returns the sessions open at its end. The caller's
// counter runs on across calls, so the pattern continues: a second burst of 10000 starts with
// 10000 / 16 % 16 = 1, contact 1, and 10000 / 256 = 39, odd, so false.
long burst(Server &s, long &changes, int n)
{
    return s.onLoop([&] {
        for (int i = 0; i < n; ++i, ++changes)
            s.model().contactChanged(static_cast<int>(changes / 16 % 16), static_cast<int>(changes % 16) + 1,
                                     changes / 256 % 2 == 0);
        return static_cast<long>(s.server().eventSessionCount());
    });
}

} // namespace

// A burst beyond a stream's own backlog reaches the pages on the plain stream that read,
// one event a message; one that does not read is dropped once the others went on.
TEST(WebServer, PlainStreamsThatReadGetABurstBeyondTheirBacklog)
{
    constexpr int kReaders = 5;
    constexpr int kBurst = 10000;  // some 700 KB of events
    // The 256 KiB backlog is less than half of one burst, so a limit applied to the burst as it is
    // made would drop the reading pages too.
    Server s(256 * 1024);
    Events stalled(s.port(), "", 4096, false);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.nextMessage());
    std::vector<std::unique_ptr<PlainReader>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<PlainReader>(s.port()));
        ASSERT_TRUE(readers.back()->running());
    }
    ASSERT_TRUE(waitUntil(
        [&] { return s.onLoop([&] { return s.server().eventSessionCount(); }) == kReaders + 1; }, kHangGuard));
    long changes = 0;
    // Starts at the full number so that at least one round is run.
    long open = kReaders + 1;
    // The kernel takes a few bursts for the page that does not read before its writes stall.
    for (int round = 0; round < 20 && open != kReaders; ++round) {
        // The count is taken before this round's waiting, so a page dropped while the readers
        // catch up is noticed in the next round.
        open = burst(s, changes, kBurst);
        for (auto &r : readers) {
            ASSERT_TRUE(waitUntil([&] { return r->count() >= changes || r->lost(); }, kHangGuard));
            ASSERT_FALSE(r->lost()) << "a reading page was dropped";
            ASSERT_EQ(r->count(), changes);
            EXPECT_FALSE(r->several());
        }
    }
    EXPECT_EQ(open, kReaders) << "the page that does not read was kept";
    for (auto &r : readers)
        r->stop();
    s.onLoop([&] {
        s.server().closeSessions();
        return 0;
    });
}

// Pages that do not read hold no more than the budget of all streams together; a page
// that reads still gets every change.
TEST(WebServer, StreamsThatDoNotReadShareOneBudget)
{
    constexpr size_t kBudget = 2 * 1024 * 1024;
    // Each stream alone may hold 1 MiB, but two full backlogs already use up the 2 MiB for all.
    // Twelve stalled pages therefore meet the shared limit long before each could fill its own.
    Server s(1024 * 1024, kBudget);
    std::vector<std::unique_ptr<Events>> stalled;
    for (int i = 0; i < 12; ++i) {
        // Pages with batches and plain ones take turns, so both kinds count against the budget.
        stalled.push_back(std::make_unique<Events>(s.port(), "", 4096, i % 2 == 0));
        ASSERT_TRUE(stalled.back()->connected());
    }
    PlainReader reader(s.port());
    ASSERT_TRUE(reader.running());
    ASSERT_TRUE(waitUntil([&] { return s.onLoop([&] { return s.server().eventSessionCount(); }) == 13; },
                          kHangGuard));
    long changes = 0;
    size_t most = 0;
    for (int round = 0; round < 40; ++round) {
        burst(s, changes, 2000);
        // The highest value of all rounds is kept, sampled on the loop right after each burst,
        // when the most is likely to be waiting. At some 70 bytes an event, 2000 changes are about
        // 140 KB for each page.
        most = std::max(most, s.onLoop([&] { return s.server().eventBytes(); }));
        ASSERT_TRUE(waitUntil([&] { return reader.count() >= changes || reader.lost(); }, kHangGuard));
        ASSERT_FALSE(reader.lost());
    }
    EXPECT_EQ(reader.count(), changes);
    EXPECT_LE(most, kBudget);
    // All twelve stalled pages are gone and the reader alone is left, so the budget was kept at
    // their cost and not at the reader's.
    EXPECT_EQ(s.onLoop([&] { return s.server().eventSessionCount(); }), 1u);
    reader.stop();
    s.onLoop([&] {
        s.server().closeSessions();
        return 0;
    });
}

namespace {

using Json = nlohmann::json;
using State = vantrod::AutomationStatus::State;

// One automation for each case the API must show: running, stopped with a slash in its name, and
// ended with an error. An empty error text appears as null in the JSON.
std::vector<vantrod::AutomationStatus> threeAutomations()
{
    return {{"shuttle", "shuttle.lua", true, State::Running, ""},
            {"a/b", "ab.lua", false, State::Stopped, ""},
            {"signal", "signal.lua", false, State::Ended, "signal.lua:3: boom"}};
}

// The next event that is not about the line.
Json nextEvent(Events &events)
{
    for (;;) {
        auto m = events.next();
        // A null value stands for the end of the stream. Looking up keys in it gives null again,
        // so the caller's comparison fails without an exception.
        if (!m)
            return Json();
        Json e = Json::parse(*m);
        if (e["type"] != "health" && e["type"] != "line")
            return e;
    }
}

} // namespace

// Started and stopped through the API with the asker named; every page told at once; the
// hostile requests reach no automation.
TEST(WebServer, AutomationsStartedAndStoppedThroughTheApi)
{
    // Declared before the Server, which keeps a pointer to it, and so destroyed after it.
    FakeAutomations automations(threeAutomations());
    Server s(vantrod::web::HttpServer::Settings{}.eventBacklogBytes, vantrod::web::HttpServer::Settings{}.eventBudgetBytes,
             &automations);
    const int port = s.port();
    // Connected before any request is sent, so its stream holds every change the requests cause.
    Events page(port);
    ASSERT_TRUE(page.connected());
    const Json state = Json::parse(*page.next());
    ASSERT_EQ(state["type"], "state");
    EXPECT_EQ(state["automations"], Json::parse(R"([
        {"name": "shuttle", "file": "shuttle.lua", "autostart": true, "state": "running", "error": null},
        {"name": "a/b", "file": "ab.lua", "autostart": false, "state": "stopped", "error": null},
        {"name": "signal", "file": "signal.lua", "autostart": false, "state": "ended", "error": "signal.lua:3: boom"}])"));
    EXPECT_EQ(Json::parse(request(port, "GET", "/api/automations").body), state["automations"]);

    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(port);
    // The requests are sent while the array is being filled, in the order written, and checked
    // only afterwards. Later cases build on earlier ones: "started again" gets its answer because
    // "start" has already run. The name a/b is reached only with its slash encoded as %2F; a raw
    // slash makes another path.
    struct Case {
        const char *what;
        Reply reply;
        int status;
        const char *error;  // nullptr: not checked
    } cases[] = {
        {"start", request(port, "POST", "/api/automations/signal/start", "", {origin}), 200, nullptr},
        {"start of a name with a slash", request(port, "POST", "/api/automations/a%2Fb/start"), 200, nullptr},
        {"started again", request(port, "POST", "/api/automations/signal/start", "{}"), 200, nullptr},
        {"unknown", request(port, "POST", "/api/automations/nothing/stop"), 404, "no automation of that name"},
        {"a name with NUL", request(port, "POST", "/api/automations/signal%00/stop"), 404, "not found"},
        {"a raw slash", request(port, "POST", "/api/automations/a/b/stop"), 404, "not found"},
        {"wrong method", request(port, "GET", "/api/automations/signal/stop"), 405, nullptr},
        {"cross-site", request(port, "POST", "/api/automations/shuttle/stop", "", {"Sec-Fetch-Site: cross-site"}), 403,
         "cross-site request refused"},
        {"cross-origin", request(port, "POST", "/api/automations/shuttle/stop", "", {"Origin: http://evil.example"}),
         403, "cross-origin request refused"},
        {"a form", request(port, "POST", "/api/automations/shuttle/stop", "", {"Content-Type: text/plain"}), 415,
         nullptr},
        {"body too large", request(port, "POST", "/api/automations/shuttle/stop", std::string(10000, ' ')), 413,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
        if (c.error != nullptr) {
            EXPECT_EQ(Json::parse(c.reply.body)["error"], c.error);
        }
    }
    EXPECT_EQ(Json::parse(cases[0].reply.body), Json::parse(R"({"name": "signal", "file": "signal.lua",
        "autostart": false, "state": "running", "error": null, "reason": null})"));
    // Starting what already runs is no error: the status is 200 and the reason says why nothing
    // was done, where the first start has a null reason.
    EXPECT_EQ(Json::parse(cases[2].reply.body)["reason"], "already running");
    EXPECT_EQ(Json::parse(cases[1].reply.body)["name"], "a/b");

    // The page saw each change as it happened, in order.
    Json e = nextEvent(page);
    EXPECT_EQ(e, Json::parse(R"({"type": "automation", "automation": {"name": "signal", "file": "signal.lua",
        "autostart": false, "state": "running", "error": null}})"));
    e = nextEvent(page);
    EXPECT_EQ(e["automation"]["name"], "a/b");
    EXPECT_EQ(e["automation"]["state"], "running");

    // Only the well-formed requests reached the automations, each with its asker.
    auto requests = s.onLoop([&] { return automations.requests(); });
    // The two starts of signal, the start of a/b and the stop of an unknown name. The unknown name
    // is asked of the automations too, which is why it is the fourth here. Fatal, because
    // requests[3] is read below.
    ASSERT_EQ(requests.size(), 4u);
    const std::string who = "http 127.0.0.1:";
    // Only the start is compared, since the client's port differs with each connection.
    for (const auto &r : requests)
        EXPECT_EQ(r.who.substr(0, who.size()), who) << r.who;
    EXPECT_EQ(requests[3].name, "nothing");

    // Refused: 409 with the reason; a stop still goes through, and an error from inside is told.
    s.onLoop([&] {
        // Set on the loop's thread, where the server calls the automations.
        automations.refuseStarts = "the line to the layout is down";
        return 0;
    });
    Reply refused = request(port, "POST", "/api/automations/a%2Fb/start");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(Json::parse(refused.body)["error"], "the line to the layout is down");
    Reply stopped = request(port, "POST", "/api/automations/shuttle/stop");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(Json::parse(stopped.body)["state"], "stopped");
    // The next event after the start of a/b is this stop, so neither the repeated start nor the
    // refused one sent anything to the page.
    EXPECT_EQ(nextEvent(page)["automation"]["state"], "stopped");
    s.onLoop([&] {
        // A change with no request behind it, as when a script fails by itself; the page is told
        // in the same way.
        automations.change("signal", State::Ended, "signal.lua:9: attempt to index a nil value");
        return 0;
    });
    e = nextEvent(page);
    EXPECT_EQ(e["automation"]["state"], "ended");
    EXPECT_EQ(e["automation"]["error"], "signal.lua:9: attempt to index a nil value");
}

TEST(WebServer, NoAutomationsWhereTheDaemonRunsNone)
{
    Server s;
    Events page(s.port());
    ASSERT_TRUE(page.connected());
    // The key is left out altogether, so a page can tell a daemon without automations from one
    // with an empty list. The list request still answers with an empty array.
    EXPECT_FALSE(Json::parse(*page.next()).contains("automations"));
    const Reply list = request(s.port(), "GET", "/api/automations");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "[]");
    const Reply start = request(s.port(), "POST", "/api/automations/shuttle/start");
    EXPECT_EQ(start.status, 404);
    EXPECT_EQ(Json::parse(start.body)["error"], "this daemon runs no automations");
}
