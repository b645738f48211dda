/*
 * Puts one table of texts through readBounded twice, as a C string and as a std::string, and
 * compares the result and the output variable. Both forms must agree, and a refused text must
 * leave the output untouched, which a preset value makes visible. A null pointer has a test of its
 * own.
 */
#include <bounded_number.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct Case {
    std::string text;
    unsigned long low, high;
    int base;
    bool ok;
    unsigned long value;  // when ok
};

// The bounds alone would not refuse " -5" up to ULONG_MAX: strtoul skips the blank and wraps the
// minus to ULONG_MAX - 4, which is in range.
const Case kCases[] = {
    {"0", 0, 10, 10, true, 0},
    {"10", 0, 10, 10, true, 10},
    {"11", 0, 10, 10, false, 0},
    {"0", 1, 16, 10, false, 0},
    {"007", 0, 10, 10, true, 7},
    {"1000000", 0, 1000000, 10, true, 1000000},
    {"1000001", 0, 1000000, 10, false, 0},
    {"", 0, 10, 10, false, 0},
    {"+5", 0, 10, 10, false, 0},
    {"-5", 0, 10, 10, false, 0},
    {" 5", 0, 10, 10, false, 0},
    {" -5", 0, ULONG_MAX, 10, false, 0},
    {"5 ", 0, 10, 10, false, 0},
    {"5x", 0, 10, 10, false, 0},
    {"1e3", 0, 10000, 10, false, 0},
    {"ff", 0, 255, 10, false, 0},
    {"ff", 0, 255, 16, true, 255},
    {"Ab", 0, 255, 16, true, 0xAB},
    {"100", 0, 255, 16, false, 0},
    {"0x1f", 0, 255, 16, false, 0},
    {"g", 0, 255, 16, false, 0},
    {std::to_string(ULONG_MAX), 0, ULONG_MAX, 10, true, ULONG_MAX},
    {std::to_string(ULONG_MAX) + "0", 0, ULONG_MAX, 10, false, 0},
    {"99999999999999999999999", 0, ULONG_MAX, 10, false, 0},
};

TEST(BoundedNumber, ReadsDigitsOfTheBaseWithinTheBounds)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE("\"" + c.text + "\" base " + std::to_string(c.base));
        // No case expects 12345, so a write on refusal shows.
        unsigned long out = 12345;
        EXPECT_EQ(vantro::readBounded(c.text.c_str(), c.low, c.high, out, c.base), c.ok);
        EXPECT_EQ(out, c.ok ? c.value : 12345UL);
        unsigned long fromString = 12345;
        EXPECT_EQ(vantro::readBounded(c.text, c.low, c.high, fromString, c.base), c.ok);
        EXPECT_EQ(fromString, out);
    }
}

TEST(BoundedNumber, NullIsNoNumber)
{
    unsigned long out = 1;
    EXPECT_FALSE(vantro::readBounded(nullptr, 0, 10, out));
    EXPECT_EQ(out, 1UL);
}

} // namespace
