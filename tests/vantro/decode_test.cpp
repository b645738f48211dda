// Decoding of S88 status records into the contact table and contact reports, through
// libvantro's entry points: initVantro hands the library's status callback to the engine's
// RailInitialize, which libvantro reaches through the dynamic linker, so this program's own
// definition stands in for it, keeps the callback and starts no engine. The statuses given
// to that callback are decoded as the engine's would be; getState reads the table.

#include <vantro.h>
#include <vantrocontrol.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace {
PFN_RAIL_STATUS_CALLBACK g_statusCallback = nullptr;
} // namespace

extern "C" RCSTATUS RailInitialize(unsigned long, unsigned long, unsigned long, unsigned long,
                                   PFN_RAIL_STATUS_CALLBACK pfnStatusCallback)
{
    g_statusCallback = pfnStatusCallback;
    return 0;
}

namespace {

using Report = std::tuple<int, int, bool>;
std::vector<Report> reports;

void record(int module, int contact, bool value)
{
    reports.emplace_back(module, contact, value);
}

_STATUS statusOf(const std::map<int, unsigned> &words)
{
    _STATUS status{};
    for (const auto &[module, word] : words) {
        status.data[2 * module] = word & 0xFF;
        status.data[2 * module + 1] = word >> 8;
    }
    return status;
}

// The library's status callback, with contact reports to record (or none).
void start(void (*callback)(int, int, bool))
{
    g_statusCallback = nullptr;
    ASSERT_EQ(initVantro(16, callback, 0, 0x3F8), 1);
    ASSERT_NE(g_statusCallback, nullptr);
}

std::vector<Report> decode(const _STATUS &status)
{
    reports.clear();
    g_statusCallback(status, _STATUS{});
    return reports;
}

std::vector<int> setEntries()
{
    _SENSORSTATE state = getState();
    std::vector<int> set;
    for (int i = 0; i < 256; ++i) {
        EXPECT_LE(state.state[i], 1) << "entry " << i;
        if (state.state[i] != 0)
            set.push_back(i);
    }
    return set;
}

struct Step {
    std::map<int, unsigned> words; // module index -> status word
    std::vector<Report> reports;
    std::vector<int> table;        // set entries afterwards
};

struct DecodeCase {
    const char *name;
    std::vector<Step> steps;
};

const DecodeCase kCases[] = {
    {"FirstContact", {{{{0, 0x8000}}, {{0, 1, true}}, {0}}}},
    {"LastContactOfModule3", {{{{3, 0x0001}}, {{3, 16, true}}, {63}}}},
    {"WordOfModule1", {{{{1, 0xC000}}, {{1, 1, true}, {1, 2, true}}, {16, 17}}}},
    {"ModuleZeroBeforeModuleTwo",
     {{{{2, 0x8000}, {0, 0x0001}}, {{0, 16, true}, {2, 1, true}}, {15, 32}}}},
    {"OnlyChangesAreReported",
     {{{{0, 0x8000}, {5, 0x0100}}, {{0, 1, true}, {5, 8, true}}, {0, 87}},
      {{{0, 0x8000}, {5, 0x0300}}, {{5, 7, true}}, {0, 86, 87}},
      {{{0, 0x8000}, {5, 0x0300}}, {}, {0, 86, 87}},
      {{{5, 0x0200}}, {{0, 1, false}, {5, 8, false}}, {86}}}},
    {"ModuleBeyondThePolledOnesClears",
     {{{{9, 0x0010}}, {{9, 12, true}}, {155}}, {{}, {{9, 12, false}}, {}}}},
    {"LastModule", {{{{15, 0x8001}}, {{15, 1, true}, {15, 16, true}}, {240, 255}}}},
};

void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {
protected:
    void SetUp() override { start(record); }
};

} // namespace

TEST_P(DecodeTest, ReportsChangedContactsInOrder)
{
    int n = 0;
    for (const Step &step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        EXPECT_EQ(decode(statusOf(step.words)), step.reports);
        EXPECT_EQ(setEntries(), step.table);
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, DecodeTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Contacts 1 to 8 are the bits of a module's second byte, 9 to 16 of its first.
TEST(Decode, ByteOrderOfAModule)
{
    start(record);
    _STATUS status{};
    status.data[6] = 0x04;  // module 3, first byte
    status.data[9] = 0x81;  // module 4, second byte
    EXPECT_EQ(decode(status),
              (std::vector<Report>{{3, 14, true}, {4, 1, true}, {4, 8, true}}));
}

TEST(Decode, EveryContactAtOnceInModuleAndContactOrder)
{
    start(record);
    _STATUS all;
    std::fill(std::begin(all.data), std::end(all.data), 0xFF);
    std::vector<Report> expected;
    for (int m = 0; m < 16; ++m)
        for (int c = 1; c <= 16; ++c)
            expected.emplace_back(m, c, true);
    EXPECT_EQ(decode(all), expected);
    expected.clear();
    for (int m = 0; m < 16; ++m)
        for (int c = 1; c <= 16; ++c)
            expected.emplace_back(m, c, false);
    EXPECT_EQ(decode(_STATUS{}), expected);
}

TEST(Decode, TableBeforeAnyStatusIsClear)
{
    EXPECT_EQ(setEntries(), std::vector<int>{});
}

// Without a contact callback the tables still follow; reports resume against them.
TEST(Decode, TablesFollowWithoutACallback)
{
    start(nullptr);
    EXPECT_EQ(decode(statusOf({{0, 0x8000}, {2, 0x0001}})), std::vector<Report>{});
    EXPECT_EQ(setEntries(), (std::vector<int>{0, 47}));
    start(record);
    EXPECT_EQ(decode(statusOf({{0, 0x8000}, {2, 0x0002}})),
              (std::vector<Report>{{2, 15, true}, {2, 16, false}}));
}

// A report sees the table of the status being decoded up to its own contact.
TEST(Decode, ReportComesBeforeTheNextContactIsDecoded)
{
    static std::vector<std::vector<int>> seen;
    start([](int, int, bool) { seen.push_back(setEntries()); });
    decode(statusOf({{0, 0xC000}}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::vector<int>{0});
    EXPECT_EQ(seen[1], (std::vector<int>{0, 1}));
}
