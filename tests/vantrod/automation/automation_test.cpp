// Automations in the real vantrod on the simulated layout: the shipped examples'
// bytes on the line, and a table of attacks on the sandbox, each of which ends only
// its own automation while the line hears nothing of it and the daemon serves on.
#include "command_decoder.h"
#include "daemon.h"
#include "srcp_client.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

using namespace vantro::test;

namespace {

// A folder of the test's own, removed at the end.
class Folder : public TempFolder {
public:
    Folder() : TempFolder("vantrod-automation") {}
};

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::string kExamples = VANTRO_DIST_DIR "/automations/";

// The example layout with its scripts in a folder of the test's own, one automation
// made to start with the daemon.
std::string exampleLayout(const Folder &folder, const std::string &autostart)
{
    for (const char *script : {"shuttle.lua", "block-signal.lua", "departures.lua"})
        folder.file(script, readFile(kExamples + script));
    std::string text = readFile(kExamples + "layout.toml");
    const std::string named = "name = \"" + autostart + "\"\n";
    const size_t at = text.find(named);
    const size_t flag = text.find("autostart = false", at);
    if (at == std::string::npos || flag == std::string::npos)
        throw std::runtime_error("no automation " + autostart + " in the example");
    text.replace(flag, 17, "autostart = true");
    return folder.file("layout.toml", text);
}

// The words after the line's start once there are n (fewer at the guard).
std::vector<uint32_t> words(const Daemon &d, size_t n)
{
    return d.waitWords(n);
}

void contact(const Daemon &d, int address, bool on)
{
    d.control().command("contact " + std::to_string((address - 1) / 16) + " " + std::to_string((address - 1) % 16 + 1) +
                        (on ? " on" : " off"));
}

TEST(AutomationExamples, ShuttleStopsAtTheStationEachWayAndTurnsAtTheEnds)
{
    Folder folder;
    Daemon d({"--layout", exampleLayout(folder, "shuttle")});
    ASSERT_TRUE(d.logHas("automation shuttle: started by the daemon (autostart)"));
    // Away forward, stop at the station (contact 5), away again, stop at the east end (8).
    // Each time the script waits for the contact once its word went out.
    struct Step {
        int contact;  // set, and cleared at the next step
        size_t words;
    } steps[] = {{0, 1}, {5, 3}, {8, 6}, {5, 8}, {1, 11}};
    int last = 0;
    for (const Step &s : steps) {
        if (last != 0)
            contact(d, last, false);
        if (s.contact != 0)
            contact(d, s.contact, true);
        last = s.contact;
        words(d, s.words);
    }
    // Reverse at either end: the direction first, then the speed.
    EXPECT_EQ(wordsText(d.words()), wordsText({0x0803, 0x0003, 0x0803, 0x0003, 0x0f03, 0x0803, 0x0003, 0x0803,
                                               0x0003, 0x0f03, 0x0803}));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_TRUE(d.logHas("automation shuttle: stopped by the daemon: the daemon is stopping"));
}

TEST(AutomationExamples, BlockSignalIsRedWhileItsBlockIsOccupied)
{
    Folder folder;
    Daemon d({"--layout", exampleLayout(folder, "block signal")});
    Client srcp(d.srcpPort());
    srcp.handshake();
    // Each change once the daemon has read it (and the script has seen it): the
    // contacts are reported one at a time, so a reading that frees 10 and sets 11 at
    // once tells the script of 10 freed while 11 still reads free.
    auto read = [&](int address, bool on) {
        contact(d, address, on);
        const std::string want = "100 INFO 1 FB " + std::to_string(address) + (on ? " 1" : " 0");
        const auto guard = std::chrono::steady_clock::now() + kHangGuard;
        while (srcp.request("GET 1 FB " + std::to_string(address)) != want && std::chrono::steady_clock::now() < guard) {
        }
    };
    // Green at the start (element 20's straight), each time a solenoid-off after it.
    words(d, 2);
    read(10, true);
    words(d, 4);
    read(11, true);   // still occupied: no word
    read(10, false);
    read(11, false);  // free: green
    EXPECT_EQ(wordsText(words(d, 6)), wordsText({0x2114, 0x20, 0x2214, 0x20, 0x2114, 0x20}));
    // The stop stops it: a contact the model then reads moves no signal, and the power's
    // return starts nothing.
    EXPECT_EQ(srcp.request("SET 1 POWER OFF"), "200 OK");
    EXPECT_TRUE(d.logHas("automation block signal: stopped by the power: the power went off"));
    contact(d, 10, true);
    while (srcp.request("GET 1 FB 10") != "100 INFO 1 FB 10 1") {
    }
    EXPECT_EQ(srcp.request("SET 1 POWER ON"), "200 OK");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(wordsText(d.words()), wordsText({0x2114, 0x20, 0x2214, 0x20, 0x2114, 0x20, 0x61, 0x60}));
    const std::string log = d.log(), started = "automation block signal: started by";
    EXPECT_EQ(log.find(started), log.rfind(started));  // once: at the daemon's start
}

TEST(AutomationExamples, DepartureSetsTheRouteWhistlesLeavesAndCoversTheTrain)
{
    Folder folder;
    Daemon d({"--layout", exampleLayout(folder, "departures")});
    // Turnout 11 straight, signal 21 green, the whistle (the function) on, away at 4,
    // the whistle off, speed 10; red once the train is at the east curve.
    words(d, 8);
    contact(d, 17, true);
    EXPECT_EQ(wordsText(words(d, 10)),
              wordsText({0x210b, 0x20, 0x2115, 0x20, 0x1001, 0x1401, 0x0401, 0x0a01, 0x2215, 0x20}));
    EXPECT_TRUE(d.logHas("automation departures: departure of the Express"));
}

TEST(AutomationSafety, TheLineLostStopsThemAndItsReturnStartsNothing)
{
    Folder folder;
    folder.file("a.lua", "layout.on_contact(3, 'set', function() layout.speed(1, 5) end)\n");
    Daemon d({"--layout", folder.file("layout.toml", "modules = 1\n[[automation]]\nname = \"a\"\nfile = \"a.lua\"\n"
                                                      "autostart = true\n")});
    ASSERT_TRUE(d.logHas("automation a: started by the daemon (autostart)"));
    d.control().command("inject runaway");
    EXPECT_TRUE(d.logHas("automation a: stopped by the line: the line went down"));
    d.control().command("fault clear");
    ASSERT_TRUE(d.logHas("line up again after "));
    // Its contact, once the model reads it, drives nothing.
    contact(d, 3, true);
    Client srcp(d.srcpPort());
    srcp.handshake();
    while (srcp.request("GET 1 FB 3") != "100 INFO 1 FB 3 1") {
    }
    EXPECT_EQ(d.stop(), 0);
    const std::vector<uint32_t> all = d.allWords();
    EXPECT_EQ(std::count(all.begin(), all.end(), 0x0501u), 0) << wordsText(all);
    const std::string log = d.log(), started = "automation a: started by";
    EXPECT_EQ(log.find(started), log.rfind(started));
}

// Each row's script ends with its error; the canary goes on and drives train 2.
struct Attack {
    const char *name;
    const char *script;
    const char *logged;  // in the line "automation <name>: ended: <file>:<line>: ..."
};

const Attack kAttacks[] = {
    {"os", "os.execute('touch /tmp/vantrod-automation-owned')", "a.lua:1: attempt to index a nil value (global 'os')"},
    {"io", "io.open('/etc/passwd')", "a.lua:1: attempt to index a nil value (global 'io')"},
    {"require", "require('socket')", "a.lua:1: attempt to call a nil value (global 'require')"},
    {"dofile", "dofile('/etc/passwd')", "a.lua:1: attempt to call a nil value (global 'dofile')"},
    {"binary", "assert(load('\\27Lua\\84\\0'))", "a.lua:1: attempt to load a binary chunk (mode is 't')"},
    {"rep", "local s = string.rep('x', 1 << 30)", "a.lua:1: not enough memory (the cap is 8388608 bytes)"},
    {"loop", "\nwhile true do end", "a.lua:2: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"nested loop", "local function f()\n  while true do end\nend\nf()",
     "a.lua:2: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"pcall loop", "while true do pcall(function() while true do end end) end",
     "a.lua:1: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"recursion", "local function f(n) return f(n + 1) + 1 end\nf(1)", "a.lua:1: "},
    {"metamethods", "local t = setmetatable({}, {__index = function(t, k) return t[k .. 'x'] end})\nlocal _ = t.x",
     "a.lua:1: "},
    {"coroutines", "local function bomb() coroutine.wrap(bomb)() end\nbomb()", "a.lua:1: "},
    {"caught memory", "pcall(string.rep, 'x', 1 << 30)\nlayout.speed(1, 14)",
     "a.lua:2: not enough memory (the cap is 8388608 bytes)"},
    {"coroutine heap", "local t = {}\nwhile true do t[#t + 1] = coroutine.create(print) end",
     "a.lua:2: not enough memory (the cap is 8388608 bytes)"},
    {"collector", "collectgarbage('stop')", "a.lua:1: collectgarbage: option 'stop' is not available to automations"},
    {"handler", "layout.on_contact(3, 'set', function() error('handler failed') end)", "a.lua:1: handler failed"},
    // Finalizers run with Lua's hooks off, out of the budget's reach: none is taken.
    {"gc", "setmetatable({}, {__gc = function() error('finalizer failed') end})\ncollectgarbage()",
     "a.lua:1: bad argument #2 to 'setmetatable' (a __gc metamethod is not available to automations)"},
    {"endless gc", "local mt = {__gc = function() while true do end end}\nlocal t = setmetatable({}, mt)",
     "a.lua:2: bad argument #2 to 'setmetatable' (a __gc metamethod is not available to automations)"},
    // Ended by a timer's error before the contact comes: its handler must not run then.
    {"after the end", "layout.on_contact(3, 'set', function() layout.speed(1, 14) end)\n"
                      "layout.after(0.01, function() error('done') end)",
     "a.lua:2: done"},
    {"yield", "coroutine.yield()", "a.lua:1: a handler yielded to the daemon"},
    // Patterns that backtrack over a long subject: matched in C, counted all the same.
    {"find bomb", "local s = string.rep('a', 4000000)\nstring.find(s, '.-.-.-.-b')",
     "a.lua:2: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"match bomb", "local s = string.rep('a', 1 << 21)\nprint(pcall(string.match, s, ('.-b'):rep(3)))",
     "a.lua:2: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"gmatch bomb", "for w in string.rep('a', 1 << 20):gmatch('.-.-b') do end",
     "a.lua:1: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"gsub bomb", "local s = string.rep('(', 1 << 20)\n\nlocal r = s:gsub('%b()', '')",
     "a.lua:3: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"method bomb", "local s = ('ab'):rep(1 << 19)\nlocal _ = s:find('(.-)%1%1x')",
     "a.lua:2: instruction budget of 1000000 exceeded (an endless loop?)"},
    // Calls that copy megabytes, each one instruction: what they allocate counts.
    {"rep loop", "local s\nfor i = 1, 1e9 do s = string.rep('x', 2000000) end",
     "a.lua:2: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"concat loop", "local t = {}\nfor i = 1, 50000 do t[i] = 'abcdefghijklmnopqrstuvwxyz0123456789' end\n"
                    "while true do pcall(table.concat, t) end",
     "a.lua:3: instruction budget of 1000000 exceeded (an endless loop?)"},
    {"utf8 loop", "local s = string.rep('x', 2000000)\nwhile true do utf8.len(s) end",
     "a.lua:2: instruction budget of 1000000 exceeded (an endless loop?)"},
    // One instruction that compares megabytes: the run's CPU time ends it.
    {"compare loop", "local a = string.rep('x', 2000000)\nlocal b = a:sub(1, -2) .. 'y'\nwhile true do local _ = a == b end",
     "a.lua:3: a run's time of 1000 ms exceeded (an endless loop?)"},
    // An ordinary script's patterns work: the canary's contact, parsed from "12:30" and friends.
    {"clock", "local h, m = ('12:30'):match('^(%d+):(%d+)$')\n"
              "local n = select(2, ('a,b,c'):gsub(',', ';'))\n"
              "error(h .. '|' .. m .. '|' .. n .. '|' .. ('set 3'):find('%d') .. '|' .. ('x y'):gsub('%s', '_') .. '|' .. utf8.len('\\u{e4}b'))",
     "a.lua:3: 12|30|2|5|x_y|2"},
    // Its text stays one line of the log: no line of its own making.
    {"log lines", "error('one\\nautomation canary: stopped by the daemon')",
     "a.lua:1: one\\x0aautomation canary: stopped by the daemon"},
};

TEST(AutomationSandbox, EachAttackEndsOnlyItsAutomationAndNothingReachesTheLine)
{
    Folder folder;
    std::string layout = "modules = 1\n[[train]]\nid = 2\nname = \"Canary\"\n";
    int n = 0;
    for (const Attack &a : kAttacks) {
        const std::string file = "a" + std::to_string(++n) + ".lua";
        folder.file(file, a.script);
        layout += "[[automation]]\nname = \"" + std::string(a.name) + "\"\nfile = \"" + file + "\"\nautostart = true\n";
    }
    folder.file("canary.lua", "layout.on_contact(3, 'set', function() layout.speed('Canary', 3) end)\n"
                              "layout.on_contact(3, 'cleared', function() layout.speed('Canary', 0) end)\n");
    layout += "[[automation]]\nname = \"canary\"\nfile = \"canary.lua\"\nautostart = true\n";
    Daemon d({"--layout", folder.file("layout.toml", layout)});
    ASSERT_TRUE(d.logHas("automation canary: started by the daemon (autostart)"));
    ASSERT_TRUE(d.logHas("automation after the end: ended: "));
    contact(d, 3, true);
    words(d, 1);
    contact(d, 3, false);
    const std::vector<uint32_t> sent = words(d, 2);
    n = 0;
    for (const Attack &a : kAttacks) {
        const std::string file = "a" + std::to_string(++n) + ".lua";
        std::string logged = a.logged;
        if (logged.compare(0, 5, "a.lua") == 0)
            logged.replace(0, 5, file);  // the row's own file
        EXPECT_TRUE(d.logHas("automation " + std::string(a.name) + ": ended: " + logged)) << a.name;
    }
    // The canary's two commands and nothing else; and the daemon still serves.
    EXPECT_EQ(wordsText(sent), wordsText({0x0302, 0x0002}));
    Client srcp(d.srcpPort());
    srcp.handshake();
    EXPECT_EQ(srcp.request("GET 1 GL 2"), "100 INFO 1 GL 2 1 0 14 0");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(wordsText(d.words()), wordsText({0x0302, 0x0002}));
    EXPECT_TRUE(d.logHas("automation canary: stopped by the daemon: the daemon is stopping"));
    EXPECT_EQ(access("/tmp/vantrod-automation-owned", F_OK), -1);
}

} // namespace
