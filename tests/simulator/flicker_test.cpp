// A flickering contact over simulated time: its drops while set and its bouncing edges.
#include "contact_flicker.h"
#include "s88_bus.h"

#include <gtest/gtest.h>

#include <string>

using namespace vantro::sim;

namespace {

constexpr Nanos kMs = 1000000;

// What the contact reads each millisecond from 0 to until (exclusive), as 0/1, with its own
// state set over [setFrom, setUntil).
std::string readings(const FlickerSettings &s, int setFrom, int setUntil, int until)
{
    ContactFlicker f;
    f.set(s);
    std::string out;
    for (int ms = 0; ms < until; ++ms) {
        const bool base = ms >= setFrom && ms < setUntil;
        f.follow(base, ms * kMs);
        out += f.read(base, ms * kMs) ? '1' : '0';
    }
    return out;
}

} // namespace

TEST(ContactFlicker, Table)
{
    struct Case {
        const char *name;
        FlickerSettings settings;
        int setFrom, setUntil, until;
        const char *reads;
    };
    const Case cases[] = {
        {"clean", {}, 2, 8, 10, "0011111100"},
        // drops of 2 ms every 5 ms: set 3, free 2, from the arrival on
        {"drops while set", {2 * kMs, 5 * kMs, 0}, 2, 16, 18, "001110011100111000"},
        {"no drops while free", {2 * kMs, 5 * kMs, 0}, 20, 30, 20, "00000000000000000000"},
        // a bounce of 3 ms: the middle millisecond is the state left
        {"bouncing edges", {0, 0, 3 * kMs}, 2, 8, 12, "001011110100"},
        {"bounce, then drops", {1 * kMs, 4 * kMs, 3 * kMs}, 1, 12, 14, "01011110111001"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(readings(c.settings, c.setFrom, c.setUntil, c.until), c.reads) << c.name;
}

TEST(ContactFlicker, TheBusFlickersForcedAndTrackContactsButNotOnesThatNeverChange)
{
    S88Bus bus;
    bus.clear();
    bus.force(0, Force::On);   // module 0 contact 1
    bus.force(1, Force::Off);  // contact 2
    const FlickerSettings drops{2 * kMs, 10 * kMs, 0};
    bus.setFlicker(0, drops);
    bus.setFlicker(1, drops);
    bus.setFlicker(2, drops);  // contact 3 follows the track
    Contacts occupied;
    occupied.set(2);
    bus.follow(occupied, 0);
    EXPECT_EQ(bus.read(0, occupied, 1 * kMs), 0xA000);  // contacts 1 and 3
    EXPECT_EQ(bus.read(0, occupied, 9 * kMs), 0x0000);   // both in their drop
    EXPECT_EQ(bus.read(0, occupied, 10 * kMs), 0xA000);
    bus.clear();
    EXPECT_FALSE(bus.flicker(0).any());
}
