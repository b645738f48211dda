// The WiThrottle lines as pure functions: splitting, reading a phone's line, the speeds.
#include "withrottle_protocol.h"

#include <gtest/gtest.h>

using namespace vantrod::withrottle;

TEST(WiThrottleLines, EndsOfLineAndLimits)
{
    struct Row {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;  // "<long>" for a line over the limit
    };
    // Exactly as long as a line may be; one more character makes it overlong.
    const std::string big(kMaxLine, 'x');
    const Row rows[] = {
        {{"*\n", "*+\r\n", "Q\r"}, {"*", "*+", "Q"}},
        {{"N a\r", "\nHUx"}, {"N a"}},                    // CR LF split across reads: no empty line
        {{"\n\r\n\r\r"}, {}},
        {{big + "\n"}, {big}},                               // the limit itself is taken
        {{big + "y", "zz\nNok\n"}, {"<long>", "Nok"}},     // beyond: dropped whole, the next is taken
        {{std::string("\x01\xff\x00", 3) + "\n"}, {std::string("\x01\xff\x00", 3)}},
    };
    // Each row has a fresh splitter that is fed chunk by chunk, so what it remembers between reads
    // is tested. In the second row CR ends "N a", the LF opening the next chunk belongs to the
    // same ending, and "HUx" has no end yet and is not given out.
    for (const Row &r : rows) {
        LineSplitter s;
        std::vector<LineSplitter::Line> out;
        for (const std::string &c : r.chunks)
            s.feed(c, out);
        std::vector<std::string> got;
        // An overlong line still yields one entry, marked and compared without its text, so the
        // caller learns that something was dropped.
        for (const auto &l : out)
            got.push_back(l.overlong ? "<long>" : l.text);
        // Only the first 20 characters are printed, as a chunk can be as long as the limit.
        EXPECT_EQ(got, r.lines) << r.chunks[0].substr(0, 20);
    }
}

TEST(WiThrottleLines, PhoneCommands)
{
    using K = Command::Kind;
    // The fields expected of one parsed line. An unknown line must leave text, throttle, key and
    // argument empty, so no half-read value gets out.
    struct Row {
        const char *line;
        K kind;
        std::string text;
        char action, throttle;
        std::string key, argument;
    };
    // Turnouts and routes have an action character before the name, and without a name they are
    // unknown. A throttle line is split at the first separator only: M0AL341<;>V30<;>x gives
    // throttle 0, action A, key L341 and the argument V30<;>x.
    const Row rows[] = {
        {"NAlice's phone", K::Name, "Alice's phone", 0, 0, "", ""},
        {"HUa1b2", K::HardwareId, "a1b2", 0, 0, "", ""},
        {"*", K::Heartbeat, "", 0, 0, "", ""},
        {"*+", K::HeartbeatOn, "", 0, 0, "", ""},
        {"*-", K::HeartbeatOff, "", 0, 0, "", ""},
        {"*x", K::Unknown, "", 0, 0, "", ""},
        {"Q", K::Quit, "", 0, 0, "", ""},
        {"PPA1", K::Power, "", 0, 0, "", ""},
        {"PPA2", K::Unknown, "", 0, 0, "", ""},
        {"PTATYard Entry", K::Turnout, "Yard Entry", 'T', 0, "", ""},
        {"PTA2LT12", K::Turnout, "LT12", '2', 0, "", ""},
        {"PTAC", K::Unknown, "", 0, 0, "", ""},
        {"PTAX5", K::Unknown, "", 0, 0, "", ""},
        {"PRA2shuttle", K::Route, "shuttle", '2', 0, "", ""},
        {"PRA4block signal", K::Route, "block signal", '4', 0, "", ""},
        {"PRA2", K::Unknown, "", 0, 0, "", ""},
        {"PRA8shuttle", K::Unknown, "", 0, 0, "", ""},
        {"PRL", K::Unknown, "", 0, 0, "", ""},
        {"M0+S3<;>EBig Boy", K::Throttle, "", '+', '0', "S3", "EBig Boy"},
        {"MT-*<;>r", K::Throttle, "", '-', 'T', "*", "r"},
        {"M0AL341<;>V30<;>x", K::Throttle, "", 'A', '0', "L341", "V30<;>x"},
        {"M0SS3<;>S3", K::Throttle, "", 'S', '0', "S3", "S3"},
        {"M0A<;>V3", K::Unknown, "", 0, 0, "", ""},
        {"M0AS3V3", K::Unknown, "", 0, 0, "", ""},
        {"M0LS3<;>]\\[", K::Unknown, "", 0, 0, "", ""},
        {"M", K::Unknown, "", 0, 0, "", ""},
        {"RCC0", K::Unknown, "", 0, 0, "", ""},
        {"", K::Unknown, "", 0, 0, "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        const Command c = parseCommand(r.line);
        EXPECT_EQ(c.kind, r.kind);
        EXPECT_EQ(c.text, r.text);
        // The action is compared only for the kinds that carry one; for the others this test
        // leaves its value open.
        if (r.kind == K::Turnout || r.kind == K::Route || r.kind == K::Throttle) {
            EXPECT_EQ(c.action, r.action);
        }
        EXPECT_EQ(c.throttle, r.throttle);
        EXPECT_EQ(c.key, r.key);
        EXPECT_EQ(c.argument, r.argument);
    }
    // The table has no column for the power state, so both values are checked here.
    EXPECT_TRUE(parseCommand("PPA1").on);
    EXPECT_FALSE(parseCommand("PPA0").on);
}

TEST(WiThrottleLines, TrainActionsAndAddresses)
{
    using K = TrainAction::Kind;
    struct Row {
        const char *argument;
        K kind;
        bool on;
        int value;
    };
    // In F and f the first digit is the state and the rest the function's number: F10 is function
    // 0 on, F012 is function 12 off, and F1 lacks the number. Speeds run from 0 to 126; -1 is a
    // halt and not a speed. A number too long for an int is bad, not wrapped.
    const Row rows[] = {
        {"V0", K::Speed, false, 0},       {"V126", K::Speed, false, 126}, {"V127", K::Bad, false, 0},
        {"V-1", K::Halt, false, 0},       {"V-2", K::Bad, false, 0},      {"Vabc", K::Bad, false, 0},
        {"V", K::Bad, false, 0},          {"V99999999999", K::Bad, false, 0},
        {"X", K::Halt, false, 0},         {"I", K::Idle, false, 0},       {"R0", K::Direction, false, 0},
        {"R1", K::Direction, true, 0},    {"R7", K::Direction, true, 0},  {"Rx", K::Bad, false, 0},
        {"F10", K::Function, true, 0},    {"F012", K::Function, false, 12}, {"F1", K::Bad, false, 0},
        {"F2x", K::Bad, false, 0},        {"f10", K::ForceFunction, true, 0}, {"F1999", K::Bad, false, 0},
        {"qV", K::QuerySpeed, false, 0},  {"qR", K::QueryDirection, false, 0}, {"qs", K::QuerySteps, false, 0},
        {"qm", K::Acknowledged, false, 0}, {"r", K::Release, false, 0},   {"d", K::Release, false, 0},
        {"s1", K::Acknowledged, false, 0}, {"m10", K::Acknowledged, false, 0}, {"Z", K::Unknown, false, 0},
        {"", K::Unknown, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.argument);
        const TrainAction a = parseTrainAction(r.argument);
        EXPECT_EQ(a.kind, r.kind);
        // Checked for every kind, so bad and unknown actions must leave on false and value 0.
        EXPECT_EQ(a.on, r.on);
        EXPECT_EQ(a.value, r.value);
    }
    EXPECT_EQ(parseAddress("S3"), 3);
    EXPECT_EQ(parseAddress("L0"), 0);
    EXPECT_EQ(parseAddress("L99999"), 99999);
    // Too many digits give 100000, one above the largest five-digit number, instead of
    // overflowing. Such an address is well formed but too large, unlike the malformed ones below,
    // which give no value.
    EXPECT_EQ(parseAddress("S123456789012"), 100000);
    for (const char *bad : {"", "S", "3", "S-1", "S3x", "E3", "s3"})
        EXPECT_EQ(parseAddress(bad), std::nullopt) << bad;
}

TEST(WiThrottleLines, SpeedsBothWays)
{
    // A phone's speed onto a train's steps: rounded, non-zero at least 1; 126 the top.
    struct Row {
        int speed, steps, step;
    };
    // The step is speed * steps / 126, rounded. 40 of 14 steps is 4.44, so 4; 125 is 13.9, so 14.
    // 4 would be 0.44 and round to 0, but a moving train must not be stopped by rounding, so it
    // becomes 1.
    for (const Row &r : {Row{0, 14, 0}, Row{1, 14, 1}, Row{4, 14, 1}, Row{5, 14, 1}, Row{40, 14, 4}, Row{126, 14, 14},
                         Row{125, 14, 14}, Row{63, 28, 14}, Row{1, 128, 1}, Row{126, 1, 1}, Row{1, 1, 1}}) {
        EXPECT_EQ(trainStep(r.speed, r.steps), r.step) << r.speed << " of " << r.steps;
    }
    // The way back, with step as the input and speed as the result: step 7 of 14 is 7 * 126 / 14 =
    // 63. Step 1 of 14 gives 9, which trainStep() turns into step 1 again.
    for (const Row &r : {Row{0, 14, 0}, Row{126, 14, 14}, Row{63, 14, 7}, Row{9, 14, 1}, Row{1, 128, 1}})
        EXPECT_EQ(phoneSpeed(r.step, r.steps), r.speed) << r.step << " of " << r.steps;
    EXPECT_EQ(stepMode(14), 8);
    EXPECT_EQ(stepMode(28), 2);
    EXPECT_EQ(stepMode(128), 1);
    // A number of steps other than 14 or 28 gets the same mode as 128.
    EXPECT_EQ(stepMode(40), 1);
}

TEST(WiThrottleLines, ServerLines)
{
    Start s;
    s.version = "1.2";
    // The second name holds both separators of the protocol. Sent as it is, it would split into
    // extra entries and fields, so the bar or backslash inside each separator is replaced by a
    // space.
    s.roster = {{"Big Boy", 3}, {"Odd}|{name]\\[x", 7}};
    s.turnouts = {{"Yard", "Yard", 2}, {"9", "9", 1}};
    s.power = true;
    s.webPort = 8080;
    EXPECT_EQ(startLines(s), (std::vector<std::string>{
                                 "VN2.0", "HTvantrod", "Htvantrod 1.2",
                                 "RL2]\\[Big Boy}|{3}|{S]\\[Odd} {name] [x}|{7}|{S", "PPA1",
                                 "PTT]\\[Turnouts}|{Turnout]\\[Closed}|{2]\\[Thrown}|{4",
                                 "PTL]\\[Yard}|{Yard}|{2]\\[9}|{9}|{1", "PW8080", "*10"}));
    // Nothing but the version is set: the roster is sent with a count of 0 and the turnout labels
    // still go out, but the turnout list and the web port are left out. Power left unset gives
    // PPA2, not PPA0.
    Start empty;
    empty.version = "1";
    EXPECT_EQ(startLines(empty), (std::vector<std::string>{
                                     "VN2.0", "HTvantrod", "Htvantrod 1", "RL0", "PPA2",
                                     "PTT]\\[Turnouts}|{Turnout]\\[Closed}|{2]\\[Thrown}|{4", "*10"}));
    EXPECT_EQ(throttleLine('0', 'A', "S3", "V40"), "M0AS3<;>V40");
    EXPECT_EQ(labels({"Function"}), "]\\[Function]\\[");
    EXPECT_EQ(turnoutLine(4, "Yard"), "PTA4Yard");

    // Routes: their labels and list after the turnouts' where there are any, names that
    // cannot split an entry.
    Start routes = empty;
    // The name is given twice, and both copies have to be cleaned in the list.
    routes.routes = {{"shuttle", "shuttle", 2}, {"a}|{b", "a}|{b", 4}};
    EXPECT_EQ(startLines(routes), (std::vector<std::string>{
                                      "VN2.0", "HTvantrod", "Htvantrod 1", "RL0", "PPA2",
                                      "PTT]\\[Turnouts}|{Turnout]\\[Closed}|{2]\\[Thrown}|{4",
                                      "PRT]\\[Routes}|{Route]\\[Active}|{2]\\[Inactive}|{4",
                                      "PRL]\\[shuttle}|{shuttle}|{2]\\[a} {b}|{a} {b}|{4", "*10"}));
    EXPECT_EQ(routeLine(2, "shuttle"), "PRA2shuttle");
    // Cleaned in the same way as in the list, so the phone finds the route under the name it was
    // given at the start.
    EXPECT_EQ(routeLine(4, "a}|{b"), "PRA4a} {b");
}
