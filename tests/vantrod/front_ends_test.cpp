// The seam: the daemon's front ends made, started, closed and destroyed in their
// order, and the SRCP front end made from the options.

#include "front_ends.h"
#include "srcp/srcp_front_end.h"
#include "taking_line.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace vantrod;
namespace asio = boost::asio;

namespace {

// Shared log of what the makers and Recorded objects did, in call order. A test compares the whole
// sequence, so an extra, missing or swapped step fails it.
std::vector<std::string> steps;
// A front end's closeSessions that has not called its done yet.
std::function<void()> heldClose;

class Recorded : public FrontEnd {
public:
    // The body logs name_, not name: the parameter has already been moved from by then.
    Recorded(std::string name, std::string announced, bool holdsClose)
        : name_(std::move(name)), announced_(std::move(announced)), holdsClose_(holdsClose)
    {
        steps.push_back("make " + name_);
    }
    ~Recorded() override { steps.push_back("destroy " + name_); }
    std::string start() override
    {
        steps.push_back("start " + name_);
        return announced_;
    }
    void stopAccepting() override { steps.push_back("stop " + name_); }
    // Any change other than Lost and Back is logged as " failed".
    void lineChanged(LineChange change) override
    {
        steps.push_back("line " + name_ + (change == LineChange::Lost   ? " lost"
                                           : change == LineChange::Back ? " back"
                                                                        : " failed"));
    }
    // With holdsClose_ the callback is parked in heldClose instead of called. The test can then
    // see whether the closing waits for this front end, and finish it by calling heldClose itself.
    void closeSessions(std::function<void()> done) override
    {
        steps.push_back("close " + name_);
        if (holdsClose_)
            heldClose = std::move(done);
        else
            done();
    }
    void flushLog() override { steps.push_back("flush " + name_); }

private:
    std::string name_, announced_;
    bool holdsClose_;
};

std::unique_ptr<FrontEnd> makeA(const Daemon &) { return std::make_unique<Recorded>("a", "a on 1", true); }
// A maker may return null to say its front end is not wanted. The logged step shows that it was
// still called in its turn.
std::unique_ptr<FrontEnd> leftOut(const Daemon &)
{
    steps.push_back("left out");
    return nullptr;
}
std::unique_ptr<FrontEnd> makeQuiet(const Daemon &) { return std::make_unique<Recorded>("quiet", "", false); }
std::unique_ptr<FrontEnd> cannotBind(const Daemon &daemon)
{
    throw CannotListen("c", daemon.options.srcp,
                       boost::system::system_error(make_error_code(boost::system::errc::address_in_use)));
}

// Members are built in the order declared, so model comes after line, and daemon after the loop,
// model, options and listening it is given.
struct Parts {
    asio::io_context loop;
    vantro::test::TakingLine line;
    LayoutModel model{line, 4};
    Options options;
    Listening listening;
    Daemon daemon{loop, model, [] { return LineReading{}; }, options, "1.2.3", listening, nullptr};

    Parts()
    {
        // steps and heldClose outlive a test. Clearing them here keeps out an earlier test's steps
        // and a callback that may refer to its dead locals.
        steps.clear();
        heldClose = nullptr;
        // Set after daemon was built, yet the makers see it through daemon.options. Port 0 lets
        // the system pick a free port.
        options.srcp = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    }
};

} // namespace

TEST(FrontEnds, StepsInTheMakersOrderAndClosedAndDestroyedInTheReverse)
{
    Parts parts;
    // Three makers but two front ends, as the null from leftOut is not kept. The pointer lets
    // ends.reset() destroy them before the steps are compared.
    auto ends = std::make_unique<FrontEnds>(parts.daemon, std::initializer_list<FrontEndMaker>{makeA, leftOut, makeQuiet});
    EXPECT_EQ(ends->size(), 2u);
    std::ostringstream out;
    // Before start, on purpose: a line failure must reach front ends that are not started yet.
    ends->lineChanged(LineChange::Failed);
    ends->start(out);
    EXPECT_EQ(out.str(), "a on 1\n");  // one without an announcement writes nothing
    ends->lineChanged(LineChange::Lost);
    ends->lineChanged(LineChange::Back);
    ends->stopAccepting();
    int done = 0;
    // Closing runs backwards, one after the other: quiet calls its done at once, then a is closed
    // and holds its own, so the outer callback has to wait.
    ends->closeSessions([&] { ++done; });
    EXPECT_EQ(done, 0);  // a has not closed yet
    ASSERT_TRUE(heldClose);
    heldClose();
    EXPECT_EQ(done, 1);
    ends->flushLogs();
    ends.reset();
    // Only closing and destroying run in reverse; start, stop, line changes and flush keep the
    // makers' order.
    const std::vector<std::string> expected = {
        "make a",       "left out",    "make quiet",  "line a failed", "line quiet failed", "start a",
        "start quiet",  "line a lost", "line quiet lost", "line a back", "line quiet back", "stop a",
        "stop quiet",   "close quiet", "close a",     "flush a",       "flush quiet",      "destroy quiet",
        "destroy a"};
    EXPECT_EQ(steps, expected);

    // None at all: closed at once.
    FrontEnds none(parts.daemon, {leftOut});
    // With no front end to wait for, the callback has to run inside closeSessions itself, since
    // nothing runs the loop here.
    done = 0;
    none.closeSessions([&] { ++done; });
    EXPECT_EQ(done, 1);
}

TEST(FrontEnds, OneThatCannotBindLeavesNoneBehind)
{
    Parts parts;
    try {
        // C++ runs no destructor for an object whose constructor threw. The two front ends already
        // made must therefore be destroyed while the constructor unwinds, the last made first.
        FrontEnds ends(parts.daemon, {makeA, makeQuiet, cannotBind});
        FAIL() << "made";
    } catch (const CannotListen &e) {
        EXPECT_STREQ(e.what(), "cannot listen for c on 127.0.0.1:0: Address already in use");
    }
    const std::vector<std::string> expected = {"make a", "make quiet", "destroy quiet", "destroy a"};
    EXPECT_EQ(steps, expected);
}

TEST(SrcpFrontEnd, ListensOnItsOptionAndFailsOnATakenPort)
{
    Parts parts;
    std::unique_ptr<FrontEnd> srcp = makeSrcpFrontEnd(parts.daemon);
    ASSERT_TRUE(srcp);
    const std::string announced = srcp->start();
    const std::string prefix = "srcp listening on 127.0.0.1:";
    // Stops the test on a wrong announcement, so that the substr below cannot start past the end
    // of the string.
    ASSERT_EQ(announced.substr(0, prefix.size()), prefix);
    const unsigned long port = std::stoul(announced.substr(prefix.size()));
    ASSERT_GT(port, 0u);
    // The listening table must hold the port really bound, not the 0 from the options.
    EXPECT_EQ(parts.listening.at("srcp").port(), port);

    // The first front end still holds this port, so srcp has to stay alive until the second
    // attempt is over.
    parts.options.srcp.port(static_cast<unsigned short>(port));
    try {
        // The throw must come from making the front end; start is not reached.
        makeSrcpFrontEnd(parts.daemon);
        FAIL() << "bound a taken port";
    } catch (const CannotListen &e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot listen for srcp on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    }
    srcp->stopAccepting();
}
