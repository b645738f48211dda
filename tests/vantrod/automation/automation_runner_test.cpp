// The automations' runner in the daemon's own process over a fake line: what stops
// them (the power, the line, the daemon) and that nothing starts again by itself,
// handlers and timers that no longer run once an automation ended, a refused command,
// the script read at each start, the waits and timers on the loop, and the log lines
// of starts and stops bounded.
#include "automation/automation_runner.h"

#include "hang_guard.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vantrod;
using vantrod::automation::AutomationRunner;
using State = AutomationStatus::State;
using Outcome = Automations::Answer::Outcome;

namespace {

class FakeLine : public LayoutLine {
public:
    std::vector<std::string> sent;
    bool accept = true;
    bool busy = false;
    bool go() override { return log("go"); }
    bool stop() override { return log("stop"); }
    bool setTrain(int id, int step, bool f, bool) override
    {
        return log("train " + std::to_string(id) + " " + std::to_string(step) + (f ? " f" : ""));
    }
    bool reverseTrain(int id, bool) override { return log("reverse " + std::to_string(id)); }
    bool setElement(int id, bool straight) override
    {
        return log("element " + std::to_string(id) + (straight ? " straight" : " round"));
    }
    bool lastRefusalBusy() const override { return busy; }

private:
    bool log(const std::string &s)
    {
        if (accept)
            sent.push_back(s);
        return accept;
    }
};

class Changes : public Automations::Listener {
public:
    std::vector<std::string> seen;
    void automationChanged(const AutomationStatus &s) override
    {
        seen.push_back(s.name + " " + stateText(s.state) + (s.error.empty() ? "" : ": " + s.error));
    }
};

using Scripts = std::vector<std::pair<std::string, std::string>>;

// A layout of one module, train 1 "T", contact 2 "c2", and automations in a folder of
// the test's own; the runner over it, subscribed.
class Fixture {
public:
    // logPeriod: short, so that the log's own timer does not hold runOut() for a minute.
    explicit Fixture(const Scripts &scripts, std::chrono::milliseconds logPeriod = std::chrono::milliseconds(1))
    {
        char path[] = "/tmp/automation-runner-XXXXXX";
        if (mkdtemp(path) == nullptr)
            throw std::runtime_error("mkdtemp");
        dir = path;
        LayoutFile file;
        file.trains.push_back({1, "T", std::nullopt});
        file.contacts.push_back({2, "c2", std::nullopt, std::nullopt});
        for (const auto &[name, text] : scripts) {
            write(name + ".lua", text);
            file.automations.push_back({name, name + ".lua", dir + "/" + name + ".lua", false});
        }
        model.setLayout(std::move(file));
        runner = std::make_unique<AutomationRunner>(loop, model, [] { return LineReading{}; },
                                                    vantrod::automation::Script::Limits{}, logPeriod);
        runner->subscribe(&changes);
    }
    ~Fixture()
    {
        runner.reset();
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
    void write(const std::string &name, const std::string &text) { std::ofstream(dir + "/" + name) << text; }
    AutomationStatus status(const std::string &name) const
    {
        for (const AutomationStatus &s : runner->list())
            if (s.name == name)
                return s;
        return {};
    }
    // Runs the loop's handlers until pred holds (or the guard).
    template <typename Pred>
    void runUntil(Pred pred)
    {
        loop.restart();
        while (!pred() && loop.run_one_for(vantro::test::kHangGuard) != 0) {
        }
    }
    // Runs until no handler is left: no timer of a script is pending.
    void runOut()
    {
        loop.restart();
        loop.run();
    }

    std::string dir;
    boost::asio::io_context loop;
    FakeLine line;
    LayoutModel model{line, 1};
    std::unique_ptr<AutomationRunner> runner;
    Changes changes;
};

// A script that drives train 1 at every change of contact 2 and every 10 ms.
const char *const kBusy = "layout.on_contact('c2', function(set) layout.speed('T', set and 5 or 6) end)\n"
                          "layout.every(0.01, function() layout.speed('T', 7) end)\n";

TEST(AutomationRunner, PowerLineAndDaemonStopThemAndNothingStartsAgainByItself)
{
    struct Row {
        const char *what;
        void (*cause)(Fixture &);
        void (*back)(Fixture &);  // what clears the cause, or nullptr
        const char *error;        // the status's
        const char *refusal;      // a start's meanwhile
    } rows[] = {
        {"power off", [](Fixture &f) { f.model.setPower(false); }, [](Fixture &f) { f.model.setPower(true); },
         "stopped by the power: the power went off", "the power is off"},
        {"line lost", [](Fixture &f) { f.runner->lineChanged(LineChange::Lost); },
         [](Fixture &f) { f.runner->lineChanged(LineChange::Back); }, "stopped by the line: the line went down",
         "the line is down"},
        {"restart failed", [](Fixture &f) { f.runner->lineChanged(LineChange::Failed); },
         [](Fixture &f) { f.runner->lineChanged(LineChange::Back); }, "stopped by the line: the line went down",
         "the line is down"},
        {"power forgotten", [](Fixture &f) { f.model.setPower(true); f.model.forgetPower(); }, nullptr,
         "stopped by the line: the line went down", nullptr},
        {"daemon stops", [](Fixture &f) { f.runner->end(); }, nullptr, "stopped by the daemon: the daemon is stopping",
         "the daemon is stopping"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Fixture f(Scripts{{"busy", kBusy}, {"idle", "layout.log('idle')\n"}});
        ASSERT_EQ(f.runner->start("busy", "test").outcome, Outcome::Done);
        f.model.contactChanged(0, 2, true);
        ASSERT_EQ(f.line.sent, std::vector<std::string>{"train 1 5"});
        r.cause(f);
        EXPECT_EQ(f.status("busy").state, State::Stopped);
        EXPECT_EQ(f.status("busy").error, r.error);
        EXPECT_EQ(f.status("idle").state, State::Stopped);  // never started: nothing said of it
        EXPECT_EQ(f.status("idle").error, "");
        // Neither its handler nor its timer runs again: no timer is left on the loop.
        const size_t sent = f.line.sent.size();
        f.model.contactChanged(0, 2, false);
        f.runOut();
        EXPECT_EQ(f.line.sent.size(), sent);
        if (r.refusal != nullptr) {
            const Automations::Answer a = f.runner->start("busy", "test");
            EXPECT_EQ(a.outcome, Outcome::Refused);
            EXPECT_EQ(a.reason, r.refusal);
        }
        if (r.back != nullptr) {
            r.back(f);
            EXPECT_EQ(f.status("busy").state, State::Stopped);
            EXPECT_EQ(f.runner->start("busy", "test").outcome, Outcome::Done);
            EXPECT_EQ(f.status("busy").state, State::Running);
        }
        EXPECT_EQ(f.changes.seen[0], "busy running");
        EXPECT_EQ(f.changes.seen[1], "busy stopped: " + std::string(r.error));
    }
}

TEST(AutomationRunner, StartAndStopAnswers)
{
    Fixture f(Scripts{{"a", "layout.log('a')\n"}, {"syntax", "layout.log(\n"}});
    struct Row {
        bool start;
        const char *name;
        Outcome outcome;
        const char *reason;
    } rows[] = {
        {true, "nobody", Outcome::Unknown, "no automation is named nobody"},
        {false, "nobody", Outcome::Unknown, "no automation is named nobody"},
        {false, "a", Outcome::Done, "not running"},
        {true, "a", Outcome::Done, ""},
        {true, "a", Outcome::Done, "already running"},
        {false, "a", Outcome::Done, ""},
        {true, "syntax", Outcome::Refused, "syntax.lua:2: unexpected symbol near <eof>"},
    };
    for (const Row &r : rows) {
        const Automations::Answer a = r.start ? f.runner->start(r.name, "test") : f.runner->stop(r.name, "test");
        EXPECT_EQ(a.outcome, r.outcome) << r.name;
        EXPECT_EQ(a.reason, r.reason) << r.name;
    }
    EXPECT_EQ(f.status("syntax").state, State::Ended);
    EXPECT_EQ(f.changes.seen, (std::vector<std::string>{"a running", "a stopped", "syntax ended: " + std::string(rows[6].reason)}));
}

TEST(AutomationRunner, ARefusedCommandEndsTheAutomationWithItsReason)
{
    struct Row {
        bool busy;
        const char *error;
    } rows[] = {
        {true, "a.lua:1: train 1 (T): refused: the line's queue is full"},
        {false, "a.lua:1: train 1 (T): refused: the line takes no commands"},
    };
    for (const Row &r : rows) {
        Fixture f(Scripts{{"a", "layout.on_contact(2, 'set', function() layout.speed(1, 3) end)\n"}});
        ASSERT_EQ(f.runner->start("a", "test").outcome, Outcome::Done);
        f.line.accept = false;
        f.line.busy = r.busy;
        f.model.contactChanged(0, 2, true);
        EXPECT_EQ(f.status("a").state, State::Ended);
        EXPECT_EQ(f.status("a").error, r.error);
        f.runOut();  // its state closed after the loop's turn
    }
}

TEST(AutomationRunner, TheScriptIsReadAtEachStart)
{
    Fixture f(Scripts{{"a", "layout.speed(1, 1)\n"}});
    ASSERT_EQ(f.runner->start("a", "test").outcome, Outcome::Done);
    f.write("a.lua", "layout.speed(1, 2)\n");  // changed while it runs: nothing happens
    f.runOut();
    EXPECT_EQ(f.line.sent, std::vector<std::string>{"train 1 1"});
    f.runner->stop("a", "test");
    ASSERT_EQ(f.runner->start("a", "test").outcome, Outcome::Done);
    EXPECT_EQ(f.line.sent, (std::vector<std::string>{"train 1 1", "train 1 2"}));
    f.runner->stop("a", "test");
    std::remove((f.dir + "/a.lua").c_str());
    const Automations::Answer a = f.runner->start("a", "test");
    EXPECT_EQ(a.outcome, Outcome::Refused);
    EXPECT_EQ(a.reason, "a.lua: No such file or directory");
    EXPECT_EQ(f.status("a").state, State::Ended);
    EXPECT_EQ(f.status("a").error, "a.lua: No such file or directory");
}

TEST(AutomationRunner, WaitsSleepsAndTimersOnTheLoop)
{
    Fixture f(Scripts{{"a", R"(
layout.speed('T', 1)
if layout.wait('c2') then layout.speed('T', 2) end
if not layout.wait(2, 'cleared', 0.01) then layout.speed('T', 3) end
layout.sleep(0.01)
layout.speed('T', 4)
local n = 0
local id
id = layout.every(0.01, function()
  n = n + 1
  if n == 3 then
    assert(layout.cancel(id))
    layout.after(0.01, function() layout.speed('T', 5) end)
  end
end)
)"}});
    ASSERT_EQ(f.runner->start("a", "test").outcome, Outcome::Done);
    EXPECT_EQ(f.line.sent, std::vector<std::string>{"train 1 1"});
    f.model.contactChanged(0, 2, true);
    EXPECT_EQ(f.line.sent, (std::vector<std::string>{"train 1 1", "train 1 2"}));
    // The timeout, the sleep, three turns of every, then after: and then no timer is left.
    f.runOut();
    EXPECT_EQ(f.line.sent, (std::vector<std::string>{"train 1 1", "train 1 2", "train 1 3", "train 1 4", "train 1 5"}));
    EXPECT_EQ(f.status("a").state, State::Running);
}

TEST(AutomationRunner, NamesAndArgumentsAreChecked)
{
    struct Row {
        const char *script;
        const char *error;
    } rows[] = {
        {"layout.speed('Nobody', 1)", "a.lua:1: no train is named 'Nobody' in the layout file"},
        {"layout.speed(81, 1)", "a.lua:1: a train's number must be 1-80"},
        {"layout.speed(1, 15)", "a.lua:1: bad argument #2 to 'speed' (a speed step is 0-14)"},
        {"layout.switch(1, 'left')", "a.lua:1: bad argument #2 to 'switch' (invalid option 'left')"},
        {"layout.wait(17)", "a.lua:1: a contact's address must be 1-16"},
        {"layout.after(0, print)", "a.lua:1: a delay must be 0.01 to 86400 seconds"},
        {"error(select(2, coroutine.resume(coroutine.create(function() layout.sleep(1) end))), 0)",
         "a.lua:1: layout.sleep suspends a handler, not a coroutine of the script's own"},
        {"for i = 1, 300 do layout.after(1, print) end", "a.lua:1: more than 256 timers"},
    };
    for (const Row &r : rows) {
        Fixture f(Scripts{{"a", r.script}});
        const Automations::Answer a = f.runner->start("a", "test");
        EXPECT_EQ(a.outcome, Outcome::Refused) << r.script;
        EXPECT_EQ(a.reason, r.error) << r.script;
        EXPECT_TRUE(f.line.sent.empty()) << r.script;
        f.runOut();
    }
}

// A loop held well past several intervals of an every: one late run, not the missed
// ones in a burst. What is due after the hold is drained without waiting; a run that
// falls due while draining (a loaded machine) is allowed for.
TEST(AutomationRunner, EverySkipsTheIntervalsAHeldLoopMissed)
{
    using std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(10);
    Fixture f(Scripts{{"a", "layout.every(0.01, function() layout.speed('T', 1) end)\n"}});
    ASSERT_EQ(f.runner->start("a", "test").outcome, Outcome::Done);
    f.runUntil([&] { return !f.line.sent.empty(); });
    ASSERT_EQ(f.line.sent.size(), 1u);
    // The loop held for twenty intervals: none of its handlers runs meanwhile.
    std::this_thread::sleep_for(20 * interval);
    const auto drain = steady_clock::now();
    f.loop.restart();
    while (f.loop.poll_one() != 0) {
    }
    const auto drained = steady_clock::now() - drain;
    const size_t runs = f.line.sent.size() - 1;
    EXPECT_GE(runs, 1u);
    EXPECT_LE(runs, 1u + static_cast<size_t>(drained / interval)) << runs << " runs after the hold";
    f.runner->stop("a", "test");
    f.runOut();
}

// A client that starts and stops in a loop: the first five of an automation are
// logged, then one line with the count; the power's stop is logged whatever the count,
// and the automation is in the state the last request left it.
TEST(AutomationRunner, StartsAndStopsInALoopAreLoggedBounded)
{
    Fixture f(Scripts{{"a", "layout.on_contact(2, 'set', function() layout.speed(1, 3) end)\n"},
                      {"bad", "error('boom')\n"}},
              std::chrono::milliseconds(50));
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; ++i) {
        f.runner->start("a", "http 192.0.2.7:1");
        f.runner->stop("a", "http 192.0.2.7:1");
    }
    for (int i = 0; i < 10; ++i)
        f.runner->start("bad", "http 192.0.2.7:1");
    EXPECT_EQ(f.status("a").state, State::Stopped);
    EXPECT_EQ(f.status("bad").state, State::Ended);
    ASSERT_EQ(f.runner->start("a", "http 192.0.2.7:1").outcome, Outcome::Done);
    f.model.contactChanged(0, 2, true);  // one script runs, none of those stopped before
    EXPECT_EQ(f.line.sent, std::vector<std::string>{"train 1 3"});
    f.model.setPower(false);
    f.runOut();  // the period's end
    std::istringstream log(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        if (const size_t at = line.find("automation "); at != std::string::npos)
            lines.push_back(line.substr(at));
    const std::string a = "automation a: ", bad = "automation bad: ", by = " by http 192.0.2.7:1";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         a + "started" + by, a + "stopped" + by, a + "started" + by, a + "stopped" + by,
                         a + "started" + by,
                         bad + "started" + by, bad + "ended: bad.lua:1: boom", bad + "started" + by,
                         bad + "ended: bad.lua:1: boom", bad + "started" + by, bad + "ended: bad.lua:1: boom",
                         bad + "started" + by, bad + "ended: bad.lua:1: boom", bad + "started" + by,
                         bad + "ended: bad.lua:1: boom",
                         a + "stopped by the power: the power went off",
                         a + "2001 starts and stops asked in the last minute, the first 5 logged",
                         bad + "10 starts and stops asked in the last minute, the first 5 logged",
                         bad + "10 ends by an error in the last minute, the first 5 logged",
                     }));
    EXPECT_EQ(f.status("a").state, State::Stopped);
    EXPECT_EQ(f.status("a").error, "stopped by the power: the power went off");
}

} // namespace
