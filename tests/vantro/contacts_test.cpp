// Contact reports and the contact table, driven by contacts forced on the
// simulated layout.

#include "layout_fixture.h"

#include <atomic>

using namespace vantro::test;

namespace {

int entry(int module, int contact)
{
    return module * 16 + (contact - 1);
}

std::vector<Report> reportsOnce(size_t count)
{
    std::vector<Report> taken;
    waitUntil([&] {
        std::vector<Report> more = Reports::take();
        taken.insert(taken.end(), more.begin(), more.end());
        return taken.size() >= count;
    }, std::chrono::milliseconds(20000));
    return taken;
}

std::vector<int> setEntries(const _SENSORSTATE &state)
{
    std::vector<int> set;
    for (int i = 0; i < 256; ++i) {
        EXPECT_LE(state.state[i], 1) << "entry " << i;
        if (state.state[i] != 0)
            set.push_back(i);
    }
    return set;
}

std::vector<Report> secondReports;
void recordSecond(int module, int contact, bool value)
{
    secondReports.emplace_back(module, contact, value);
}

} // namespace

TEST_F(LayoutTest, ForcedContactIsReportedOnceAndShowsInTheTable)
{
    EXPECT_EQ(setEntries(getState()), std::vector<int>{});
    control().command("contact 3 14 on");
    EXPECT_EQ(reportsOnce(1), (std::vector<Report>{{3, 14, true}}));
    EXPECT_EQ(setEntries(getState()), std::vector<int>{entry(3, 14)});

    control().command("contact 0 1 on");
    EXPECT_EQ(reportsOnce(1), (std::vector<Report>{{0, 1, true}}));
    control().command("contact 3 14 off");
    EXPECT_EQ(reportsOnce(1), (std::vector<Report>{{3, 14, false}}));
    EXPECT_EQ(setEntries(getState()), std::vector<int>{entry(0, 1)});
}

// The tables outlive a stop of the engine: after a restart only what changed
// meanwhile is reported, in module and contact order.
TEST_F(LayoutTest, TablesSurviveARestart)
{
    control().command("contact 2 5 on");
    control().command("contact 3 14 on");
    EXPECT_EQ(reportsOnce(2), (std::vector<Report>{{2, 5, true}, {3, 14, true}}));

    ASSERT_EQ(closeVantro(), 1);
    control().command("contact 3 16 on");
    control().command("contact 2 5 off");
    control().command("contact 0 16 on");
    EXPECT_EQ(setEntries(getState()), (std::vector<int>{entry(2, 5), entry(3, 14)}));

    ASSERT_EQ(restart(), 1);
    EXPECT_EQ(reportsOnce(3), (std::vector<Report>{{0, 16, true}, {2, 5, false}, {3, 16, true}}));
    EXPECT_EQ(setEntries(getState()), (std::vector<int>{entry(0, 16), entry(3, 14), entry(3, 16)}));
}

TEST_F(LayoutTest, InitVantroWhileRunningFailsButTakesTheNewCallback)
{
    EXPECT_EQ(initVantro(kModules, recordSecond, 0, 0x3F8), 0);
    control().command("contact 1 9 on");
    waitUntil([] { return getState().state[entry(1, 9)] == 1; }, std::chrono::milliseconds(20000));
    ASSERT_EQ(getState().state[entry(1, 9)], 1);
    // The report ran before the table's next status; closing joins the dispatcher.
    ASSERT_EQ(closeVantro(), 1);
    EXPECT_EQ(secondReports, (std::vector<Report>{{1, 9, true}}));
    EXPECT_EQ(Reports::count(), 0u);
}

namespace {
std::atomic<int> closedInCallback{-1};
void closeFromCallback(int, int, bool)
{
    closedInCallback = closeVantro();
}
} // namespace

// closeVantro from the contact callback cannot stop the engine (it runs on the thread the
// stop waits for): refused at once, the engine goes on, and a stop from outside works.
TEST_F(LayoutTest, CloseVantroFromTheContactCallbackIsRefused)
{
    ASSERT_EQ(initVantro(kModules, closeFromCallback, 0, 0x3F8), 0);  // running: callback replaced
    control().command("contact 2 5 on");
    ASSERT_TRUE(waitUntil([] { return closedInCallback.load() != -1; }, kHangGuard));
    EXPECT_EQ(closedInCallback.load(), 0);
    EXPECT_EQ(setTrain(3, 4, false, 0), 1);
    EXPECT_EQ(waitForSentCommands(kHangGuard.count()), 1);
    EXPECT_EQ(closeVantro(), 1);
    EXPECT_EQ(initVantro(kModules, Reports::record, 0, 0x3F8), 1);
}
