// The debounce over reports at given times: what passes at once, what passes when its
// delay runs out, what never passes.
#include "layout/contact_debounce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vantrod::ContactDebounce;
using Millis = std::chrono::milliseconds;

namespace {

const ContactDebounce::Time t0{};

ContactDebounce::Time at(int ms)
{
    return t0 + Millis(ms);
}

// Reports (time, value) for one contact; steps through the time so that every delay that
// runs out does so in order. The result: "time:value" of each change passed on.
std::string run(ContactDebounce::Delays delays, const std::vector<std::pair<int, bool>> &reports, int until)
{
    ContactDebounce d;
    d.setDelays(5, delays);
    std::string out;
    size_t next = 0;
    for (int ms = 0; ms <= until; ++ms) {
        for (const ContactDebounce::Change &c : d.due(at(ms)))
            out += std::to_string(ms) + ":" + (c.value ? "1" : "0") + " ";
        while (next < reports.size() && reports[next].first == ms) {
            for (const ContactDebounce::Change &c : d.report(5, reports[next].second, at(ms)))
                out += std::to_string(ms) + ":" + (c.value ? "1" : "0") + " ";
            ++next;
        }
    }
    return out;
}

} // namespace

TEST(ContactDebounce, Table)
{
    struct Case {
        const char *name;
        ContactDebounce::Delays delays;
        std::vector<std::pair<int, bool>> reports;
        const char *passed;
    };
    const Millis z{0};
    const Case cases[] = {
        {"no delay passes every change", {z, z}, {{10, true}, {12, false}, {13, true}}, "10:1 12:0 13:1 "},
        {"a set that holds passes after the active delay", {Millis(50), z}, {{10, true}}, "60:1 "},
        {"a set shorter than the active delay never passes", {Millis(50), z}, {{10, true}, {59, false}}, ""},
        {"a free that holds passes after the inactive delay", {z, Millis(30)}, {{10, true}, {20, false}},
         "10:1 50:0 "},
        {"a drop shorter than the inactive delay never passes", {z, Millis(30)},
         {{10, true}, {20, false}, {49, true}, {60, false}}, "10:1 90:0 "},
        {"the active delay counts from the first report of set", {Millis(20), z},
         {{0, true}, {10, true}, {15, true}}, "20:1 "},
        {"a flicker restarts the count", {Millis(20), z}, {{0, true}, {5, false}, {10, true}}, "30:1 "},
        {"both delays: a bouncing pass becomes one set and one free", {Millis(10), Millis(10)},
         {{0, true}, {3, false}, {4, true}, {40, false}, {45, true}, {47, false}}, "14:1 57:0 "},
        {"a report of what already counts changes nothing", {Millis(10), Millis(10)}, {{0, false}}, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(run(c.delays, c.reports, 200), c.passed) << c.name;
}

TEST(ContactDebounce, ContactsKeepTheirOwnDelaysAndComeOutByDeadline)
{
    ContactDebounce d({Millis(40), Millis(0)});
    d.setDelays(2, {Millis(10), Millis(0)});
    d.setDelays(3, {Millis(0), Millis(0)});
    EXPECT_TRUE(d.any());
    EXPECT_TRUE(d.report(1, true, at(0)).empty());  // 40 ms, due at 40
    EXPECT_TRUE(d.report(2, true, at(5)).empty());  // 10 ms, due at 15
    auto now = d.report(3, true, at(6));            // none: at once
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].address, 3);
    ASSERT_TRUE(d.next());
    EXPECT_EQ(*d.next(), at(15));
    EXPECT_TRUE(d.due(at(14)).empty());
    auto due = d.due(at(100));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].address, 2);
    EXPECT_EQ(due[1].address, 1);
    EXPECT_TRUE(d.value(1) && d.value(2) && d.value(3));
    EXPECT_FALSE(d.next());
    EXPECT_TRUE(d.report(0, true, at(0)).empty());
    EXPECT_TRUE(d.report(ContactDebounce::kContacts + 1, true, at(0)).empty());
    EXPECT_FALSE(ContactDebounce().any());
}

// However late the reports are taken, what passes depends on their times alone: a change
// whose delay ran out before the next report passes with that report, before it.
TEST(ContactDebounce, ALateReportFirstPassesWhatHeldBeforeIt)
{
    ContactDebounce d({Millis(0), Millis(30)});
    ASSERT_EQ(d.report(7, true, at(0)).size(), 1u);
    EXPECT_TRUE(d.report(7, false, at(10)).empty());  // free, due at 40
    // Nobody asked at 40; the next report comes at 50 (set again after 40 ms free).
    auto changes = d.report(7, true, at(50));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[0].value);
    EXPECT_TRUE(changes[1].value);
    // Exactly at the deadline the change held for its delay.
    EXPECT_TRUE(d.report(7, false, at(60)).empty());
    EXPECT_EQ(d.report(7, true, at(90)).size(), 2u);
    // Within it, it did not, and counts as dropped.
    EXPECT_TRUE(d.report(7, false, at(100)).empty());
    EXPECT_TRUE(d.report(7, true, at(129)).empty());
    EXPECT_EQ(d.dropped(), 1u);
    EXPECT_TRUE(d.value(7));
}
