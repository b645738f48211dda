// The shell's core on a recording fake layout: what a line turns into, without the engine.
#include <commands.h>
#include <config.h>
#include <interpreter.h>
#include <layout.h>
#include <waitfor.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Single command lines go through execute() in this process, and the layout calls and standard
// error text they cause are compared with fixed expectations. A fake layout stands where the
// engine would be and notes the train, element, go and stop calls as text such as "stop(0)". The
// wait state is set up once before the cases and torn down after them, while the layout, the
// global config and the session are set anew for each line. A separate test checks the completion
// table and the name lookup.
extern const char *commands[];

namespace vantroshell {
namespace {

// Only calls that command the layout are recorded. State, health and waiting calls answer without
// leaving a trace, so the expected lists need not mention them.
class RecordingLayout : public Layout {
public:
    std::vector<std::string> calls;
    bool pumpRunning = true;

    int initVantro(unsigned long, void (*)(int, int, bool), unsigned long, unsigned long) override
    {
        return 1;
    }
    int closeVantro() override { return 1; }
    int go(int priority) override { return record("go(" + std::to_string(priority) + ")"); }
    int stop(int priority) override { return record("stop(" + std::to_string(priority) + ")"); }
    _SENSORSTATE getState() override { return _SENSORSTATE{}; }
    int setElement(int id, bool straight, int priority) override
    {
        return record("setElement(" + args({id, straight, priority}) + ")");
    }
    int setTrain(int id, int speed, bool function, int priority) override
    {
        return record("setTrain(" + args({id, speed, function, priority}) + ")");
    }
    int changeTrainDirection(int id, bool function, int priority) override
    {
        return record("changeTrainDirection(" + args({id, function, priority}) + ")");
    }
    int waitForSentCommands(unsigned int) override { return 1; }
    int getLineHealth(_LINEHEALTH *health) override
    {
        *health = _LINEHEALTH{};
        // The struct is zeroed first, so this flag is the one thing that can tell a running line
        // from a dead one.
        health->pumpRunning = pumpRunning;
        return 1;
    }
    int getLineReason(char *reason, unsigned long size) override
    {
        snprintf(reason, size, "%s", "framing error");
        return 1;
    }

private:
    int record(const std::string &call)
    {
        calls.push_back(call);
        return 1;
    }
    // Flags arrive as ints, so {12, 5, true, 2} becomes "12,5,1,2".
    static std::string args(std::initializer_list<int> values)
    {
        std::string text;
        for (int v : values)
            text += (text.empty() ? "" : ",") + std::to_string(v);
        return text;
    }
};

TEST(ShellCore, CompletionOffersTheNamesInTheirOrder)
{
    const std::vector<std::string> expected = {
        "settrain", "changetraindirection", "setelement", "stop",   "go",   "stopalltrains",
        "getstate", "getconfig",            "list",       "load",   "save", "help",
        "?",        "reinit",               "exit",       "quit",   "wait", "waitfor",
        "rem"};
    std::vector<std::string> offered;
    // The table ends with a null pointer, which is what stops this loop.
    for (size_t i = 0; commands[i]; ++i)
        offered.push_back(commands[i]);
    EXPECT_EQ(offered, expected);
    for (const char *name : {"?", "quit", "q"})
        EXPECT_NE(findCommand(name), nullptr) << name;
    // Pointers are compared, so an alias must lead to the very same entry. "q" is found here
    // although completion does not offer it.
    EXPECT_EQ(findCommand("q"), findCommand("exit"));
    EXPECT_EQ(findCommand("?"), findCommand("help"));
    EXPECT_EQ(findCommand("Q"), nullptr);
}

TEST(ShellCore, LinesBecomeLayoutCalls)
{
    struct Case {
        std::string line;
        // With 80, an accepted train command is followed by setTrain(80,0,0,0); a rejected one is
        // not. 0 turns the extra call off.
        int freeTrain;
        bool lineUp;
        std::vector<std::string> calls;
        std::string err;
    };
    // In the first case the function argument 7 becomes 1 and the priority 2 goes to train 12
    // only, the free train getting priority 0. Left out after a speed, the function defaults to
    // on. The waitfor cases all fail their argument checks, so none blocks. In the last case go
    // still calls the layout although the line is down, and the warning follows the notice.
    const std::vector<Case> cases = {
        {"settrain 12 5 7 2", 80, true, {"setTrain(12,5,1,2)", "setTrain(80,0,0,0)"}, ""},
        {"SETTRAIN 12 5", 0, true, {"setTrain(12,5,1,0)"}, ""},
        {"settrain 12 16", 80, true, {}, "invalid speed value: 16\n"},
        {"settrain -3", 80, true, {}, "invalid train id: -3\n"},
        {"changetraindirection 12", 80, true,
         {"changeTrainDirection(12,0,0)", "setTrain(80,0,0,0)"}, ""},
        {"changetraindirection", 0, true, {}, "to few arguments for changetraindirection\n"},
        {"setelement 48 1 extra words", 0, true, {"setElement(48,1,0)"}, ""},
        {"setelement 0", 0, true, {}, "invalid element id: 0\n"},
        {"setelement 5", 0, true, {}, "to few arguments for setelement\n"},
        {"stop", 0, true, {"stop(0)"}, ""},
        {"go 1", 0, true, {"go(1)"}, ""},
        {"waitfor 4 1", 0, true, {}, "invalid s88 controller number: 4\r\n"},
        {"waitfor 3", 0, true, {}, "to few arguments for waitfor\n"},
        {"waitfor 0 17", 0, true, {}, "invalid contact number: 17\r\n"},
        {"rem settrain 1", 0, true, {}, ""},
        {"foo", 0, true, {}, "unknown command: foo\n"},
        {"go", 0, false, {"go(0)"},
         "the line to the layout is down: framing error; commands do not reach it; `reinit' "
         "restarts it\n"
         "warning: go did not reach the layout: the line is down\n"},
    };
    initializeWait();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        RecordingLayout fake;
        fake.pumpRunning = c.lineUp;
        // The calls land in this object, which lives for one iteration, so each case has to
        // install its own before execute().
        useLayout(fake);
        config.freeTrainID = c.freeTrain;
        Session session;
        // execute() takes a writable buffer, and the case itself is const.
        std::string line = c.line;
        testing::internal::CaptureStderr();
        execute(session, line.data());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(fake.calls, c.calls);
    }
    destroyWait();
}

}  // namespace
}  // namespace vantroshell
