// The web panel as a front end: made from the options, and the line's reading as
// the panel's counters.

#include "http_front_end.h"
#include "line/line_keeper.h"
#include "line_counters.h"
#include "taking_line.h"

#include <vantrocontrol.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

using namespace vantrod;
namespace asio = boost::asio;

namespace {

struct Parts {
    asio::io_context loop;
    vantro::test::TakingLine line;
    LayoutModel model{line, 4};
    Options options;
    Listening listening;
    Daemon daemon{loop, model, [] { return LineReading{}; }, options, "1.2.3", listening, nullptr};

    Parts() { options.http = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0); }
};

} // namespace

TEST(HttpFrontEnd, ListensOnItsOptionLeftOutWithoutItAndFailsOnATakenPort)
{
    Parts parts;
    std::unique_ptr<FrontEnd> http = web::makeHttpFrontEnd(parts.daemon);
    ASSERT_TRUE(http);
    const std::string announced = http->start();
    const std::string prefix = "http listening on http://127.0.0.1:";
    ASSERT_EQ(announced.substr(0, prefix.size()), prefix);
    ASSERT_EQ(announced.back(), '/');
    const unsigned long port = std::stoul(announced.substr(prefix.size()));
    ASSERT_GT(port, 0u);
    EXPECT_EQ(parts.listening.at("http").port(), port);  // for the front ends made after it

    parts.options.http.port(static_cast<unsigned short>(port));
    try {
        web::makeHttpFrontEnd(parts.daemon);
        FAIL() << "bound a taken port";
    } catch (const CannotListen &e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot listen for http on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    }
    // --no-http: not made, so nothing is bound (the taken port does not matter).
    parts.options.httpEnabled = false;
    EXPECT_EQ(web::makeHttpFrontEnd(parts.daemon), nullptr);

    int closed = 0;
    http->stopAccepting();
    http->closeSessions([&] { ++closed; });
    EXPECT_EQ(closed, 1);
}

TEST(HttpFrontEnd, ReadingAsCounters)
{
    LineReading r;
    r.sample.engineRunning = true;
    r.sample.answering = true;
    r.sample.counters.pumpRunning = true;
    r.sample.counters.bytesSent = 7;
    r.sample.counters.commandsWaiting = 2;
    r.queued = 3;
    web::LineCounters c = web::lineCounters(r);
    EXPECT_TRUE(c.engineRunning);
    EXPECT_TRUE(c.answering);
    EXPECT_EQ(c.bytesSent, 7u);
    EXPECT_EQ(c.commandsWaiting, 5u);  // the engine's and the daemon's queue
    EXPECT_FALSE(c.lineDown);
    EXPECT_EQ(c.reason, "");
    EXPECT_EQ(c.retryInMs, -1);

    // Down: the keeper's reason and its retry. A reason kept while up is not shown.
    r.keeper.down = true;
    r.keeper.reason = "the interface does not answer";
    r.keeper.retryIn = std::chrono::milliseconds(1500);
    c = web::lineCounters(r);
    EXPECT_TRUE(c.lineDown);
    EXPECT_EQ(c.reason, "the interface does not answer");
    EXPECT_EQ(c.retryInMs, 1500);
    // The first start not answered yet: not held down, though its reason shows.
    r.keeper.starting = true;
    EXPECT_FALSE(web::lineCounters(r).lineDown);
    r.keeper = {};
    c = web::lineCounters(r);
    EXPECT_FALSE(c.lineDown);
    EXPECT_EQ(c.reason, "");
    EXPECT_EQ(c.retryInMs, -1);

    // The pump ended before the keeper looked: the device's own reason.
    r.sample.counters.pumpRunning = false;
    r.sample.counters.lastError = RC_SERIAL_FRAMING_ERROR;
    EXPECT_EQ(web::lineCounters(r).reason, lineReason(r.sample.counters));
    EXPECT_NE(web::lineCounters(r).reason, "");
}
