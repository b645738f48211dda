// The automations as the phones' routes: the WiThrottle server in this process over a
// layout model with a fake line and a fake set of automations, phones on loopback.

#include "fake_automations.h"
#include "srcp_client.h"
#include "taking_line.h"
#include "withrottle_server.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <thread>

using namespace vantro::test;
namespace asio = boost::asio;
using State = vantrod::AutomationStatus::State;

namespace {

class Server {
public:
    explicit Server(vantrod::Automations *automations) : model_(line_, 4)
    {
        vantrod::withrottle::WiThrottleServer::Settings s;
        s.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
        s.version = "9.9";
        server_ = std::make_unique<vantrod::withrottle::WiThrottleServer>(loop_, model_, s, automations);
        server_->start();
        thread_ = std::thread([this] {
            auto work = asio::make_work_guard(loop_);
            loop_.run();
        });
    }
    int port() const { return server_->localEndpoint().port(); }
    template <class F>
    auto onLoop(F f)
    {
        std::packaged_task<decltype(f())()> task(f);
        auto result = task.get_future();
        asio::post(loop_, [&task] { task(); });
        return result.get();
    }
    ~Server()
    {
        onLoop([&] {
            server_->closeSessions();
            return 0;
        });
        loop_.stop();
        thread_.join();
    }

private:
    asio::io_context loop_{1};
    TakingLine line_;
    vantrod::LayoutModel model_;
    std::unique_ptr<vantrod::withrottle::WiThrottleServer> server_;
    std::thread thread_;
};

// A phone's start, up to its heartbeat line.
std::vector<std::string> start(Client &phone)
{
    std::vector<std::string> lines;
    do
        lines.push_back(phone.readRaw());
    while (lines.back().size() < 2 || lines.back()[0] != '*');
    return lines;
}

bool has(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST(WiThrottleRoutes, PhonesStartAndStopAutomationsAndSeeEveryChange)
{
    FakeAutomations automations({{"shuttle", "shuttle.lua", true, State::Running, ""},
                                 {"block}|{signal", "signal.lua", false, State::Stopped, ""},
                                 {"timed", "timed.lua", false, State::Ended, "timed.lua:4: boom"}});
    Server s(&automations);
    Client alice(s.port()), bob(s.port());
    const std::vector<std::string> lines = start(alice);
    EXPECT_TRUE(has(lines, "PRT]\\[Routes}|{Route]\\[Active}|{2]\\[Inactive}|{4"));
    EXPECT_TRUE(has(lines, "PRL]\\[shuttle}|{shuttle}|{2]\\[block} {signal}|{block} {signal}|{4]\\[timed}|{timed}|{4"));
    start(bob);
    alice.send("NAlice's phone\n");
    EXPECT_EQ(alice.readRaw(), "*10");

    // 2 on an inactive route starts it, on an active one stops it; every phone is told.
    alice.send("PRA2block} {signal\n");
    EXPECT_EQ(alice.readRaw(), "PRA2block} {signal");
    EXPECT_EQ(bob.readRaw(), "PRA2block} {signal");
    bob.send("PRA2shuttle\n");
    EXPECT_EQ(bob.readRaw(), "PRA4shuttle");
    EXPECT_EQ(alice.readRaw(), "PRA4shuttle");
    // 4 stops; on one that does not run, the phone is shown it as it is.
    alice.send("PRA4block} {signal\n");
    EXPECT_EQ(alice.readRaw(), "PRA4block} {signal");
    EXPECT_EQ(bob.readRaw(), "PRA4block} {signal");
    alice.send("PRA4shuttle\n");
    EXPECT_EQ(alice.readRaw(), "PRA4shuttle");

    // Refused: the reason, and the state as it stays; unknown: said, nothing asked.
    s.onLoop([&] {
        automations.refuseStarts = "the line to the layout is down";
        return 0;
    });
    alice.send("PRA2timed\n");
    EXPECT_EQ(alice.readRaw(), "HMnot done: the line to the layout is down");
    EXPECT_EQ(alice.readRaw(), "PRA4timed");
    alice.send("PRA2nothing\x01\n");
    EXPECT_EQ(alice.readRaw(), "HMno route nothing? on this layout");

    // An automation that ends by its error: inactive, and its error on one line.
    s.onLoop([&] {
        automations.refuseStarts.clear();
        automations.change("timed", State::Running, "");
        automations.change("timed", State::Ended, "timed.lua:9: two\nlines");
        return 0;
    });
    for (Client *phone : {&alice, &bob}) {
        EXPECT_EQ(phone->readRaw(), "PRA2timed");
        EXPECT_EQ(phone->readRaw(), "PRA4timed");
        EXPECT_EQ(phone->readRaw(), "HMroute timed ended: timed.lua:9: two lines");
    }

    // Each request with its asker: the phone's name and peer, or the peer alone.
    const auto requests = s.onLoop([&] { return automations.requests(); });
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].what, "start");
    EXPECT_EQ(requests[0].name, "block}|{signal");
    EXPECT_EQ(requests[0].who.rfind("withrottle Alice's phone (127.0.0.1:", 0), 0u) << requests[0].who;
    EXPECT_EQ(requests[1].what, "stop");
    EXPECT_EQ(requests[1].who.rfind("withrottle 127.0.0.1:", 0), 0u) << requests[1].who;
    EXPECT_EQ(requests[4].what, "start");
    EXPECT_EQ(requests[4].name, "timed");
}

TEST(WiThrottleRoutes, NoRoutesWhereTheDaemonRunsNone)
{
    Server s(nullptr);
    Client phone(s.port());
    const std::vector<std::string> lines = start(phone);
    for (const std::string &l : lines)
        EXPECT_NE(l.substr(0, 2), "PR") << l;
    phone.send("PRA2shuttle\n");
    EXPECT_EQ(phone.readRaw(), "HMno route shuttle on this layout");
}
