/*
 * Builds the Lua table layout, through which a script drives trains, switches elements, reads
 * contacts, power and line, registers handlers and timers, and suspends itself. Each function
 * calls live first and checks its arguments while no C++ object with a destructor exists, because
 * a Lua error jumps past destructors. Work that needs strings or vectors sits in a Body function,
 * which returns false with a Fault that the caller raises. The state belongs to the Script found
 * from the lua_State; nothing is kept here between calls.
 */
#include "automation/layout_api.h"

#include "automation/log_text.h"
#include "automation/script.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace vantrod::automation {

namespace {

using Edge = Script::Edge;
using std::chrono::milliseconds;

// Ten milliseconds at the least and one day at the most, for delays, intervals, timeouts and
// sleeps alike.
constexpr double kMinSeconds = 0.01;
constexpr double kMaxSeconds = 86400;
constexpr size_t kMaxLogLine = 512;

// The bodies below keep their C++ objects to themselves and say what went wrong in
// a buffer: the error is raised (a longjmp) only once they are gone.
struct Fault {
    // A plain array needs no destructor, so the error may jump over it. Messages are cut to 399
    // characters.
    char text[400] = "";
    // Returns false so that a body can record the fault and fail in one statement.
    bool set(const std::string &what)
    {
        std::snprintf(text, sizeof text, "%s", what.c_str());
        return false;
    }
};

// The text goes through "%s" because it can hold names from the script or the layout, where a
// percent sign would be read as a format. luaL_error does not return; the int lets callers write
// return raise(...).
int raise(lua_State *L, const Fault &fault)
{
    return luaL_error(L, "%s", fault.text);
}

Script &script(lua_State *L)
{
    return *Script::of(L);
}

// An ended script's code (a __gc at the close, a handler caught by a pcall) reaches nothing.
void live(lua_State *L)
{
    if (script(L).ended())
        luaL_error(L, "the automation has ended");
    if (script(L).exhausted()) {
        // Copied out first: the temporary string is destroyed at the end of the snprintf
        // statement, before luaL_error jumps.
        char text[96];
        std::snprintf(text, sizeof text, "%s", script(L).memoryError().c_str());
        luaL_error(L, "%s", text);
    }
    if (script(L).overBudget()) {
        char text[96];
        std::snprintf(text, sizeof text, "%s", script(L).budgetError().c_str());
        luaL_error(L, "%s", text);
    }
}

milliseconds seconds(lua_State *L, int arg, const char *what)
{
    const double s = luaL_checknumber(L, arg);
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. A value of 1.2346 becomes 1235 ms.
    if (!(s >= kMinSeconds && s <= kMaxSeconds))
        luaL_error(L, "%s must be 0.01 to 86400 seconds", what);
    return milliseconds(std::llround(s * 1000));
}

Edge edge(lua_State *L, int arg, Edge absent)
{
    if (lua_isnoneornil(L, arg))
        return absent;
    // The index found is cast to Edge, so the order of these names must match the enum's values: 0
    // both, 1 set, 2 cleared.
    static const char *const names[] = {"both", "set", "cleared", nullptr};
    return static_cast<Edge>(luaL_checkoption(L, arg, nullptr, names));
}

bool train(lua_State *L, int arg, int *id, Fault &fault)
{
    std::string error;
    if (script(L).resolveTrain(L, arg, id, &error))
        return true;
    return fault.set(error);
}

std::string trainText(lua_State *L, int id)
{
    const LayoutFile::Train *t = script(L).model().layout().train(id);
    return "train " + std::to_string(id) + (t != nullptr ? " (" + t->name + ")" : "");
}

// The modes used here are 0 for reverse, 1 for forward and 2 for halt. If the model refuses the
// command, Script words the reason around the train's label.
bool drive(lua_State *L, int id, int mode, int v, int vMax, const std::vector<bool> &functions, Fault &fault)
{
    if (!script(L).model().driveTrain(id, mode, v, vMax, functions))
        return fault.set(script(L).refusal(trainText(L, id)));
    return true;
}

// layout.speed(train, step [, "forward"|"reverse"])
bool speedBody(lua_State *L, int step, int direction, Fault &fault)
{
    int id = 0;
    if (!train(L, 1, &id, fault))
        return false;
    const LayoutModel::Train &t = script(L).model().train(id);
    // A direction of -1 means none was given, so the train keeps its own: step 5 for a train set
    // forward is sent as mode 1, speed 5 of 14.
    const int mode = direction >= 0 ? direction : t.forward ? 1 : 0;
    return drive(L, id, mode, step, LayoutModel::kSteps, {}, fault);
}

int speed(lua_State *L)
{
    live(L);
    const lua_Integer step = luaL_checkinteger(L, 2);
    // Checked as a lua_Integer before the cast to int, so a huge number cannot shrink into the
    // valid range.
    luaL_argcheck(L, step >= 0 && step <= LayoutModel::kSteps, 2, "a speed step is 0-14");
    static const char *const ways[] = {"reverse", "forward", nullptr};
    const int direction = lua_isnoneornil(L, 3) ? -1 : luaL_checkoption(L, 3, nullptr, ways);
    Fault fault;
    if (!speedBody(L, static_cast<int>(step), direction, fault))
        return raise(L, fault);
    return 0;
}

bool directionBody(lua_State *L, int forward, Fault &fault)
{
    int id = 0;
    if (!train(L, 1, &id, fault))
        return false;
    const LayoutModel::Train &t = script(L).model().train(id);
    // A halted train gets speed 0, so that a change of direction alone does not set it moving with
    // the speed still stored. Otherwise v goes out with its own vMax, since it only has meaning on
    // that scale: 60 of 126 stays 60 of 126.
    return drive(L, id, forward, t.driveMode == 2 ? 0 : t.v, t.vMax, {}, fault);
}

int direction(lua_State *L)
{
    live(L);
    static const char *const ways[] = {"reverse", "forward", nullptr};
    const int forward = luaL_checkoption(L, 2, nullptr, ways);
    Fault fault;
    if (!directionBody(L, forward, fault))
        return raise(L, fault);
    return 0;
}

bool functionBody(lua_State *L, bool on, Fault &fault)
{
    int id = 0;
    if (!train(L, 1, &id, fault))
        return false;
    const LayoutModel::Train &t = script(L).model().train(id);
    // Works on a copy in which only the first function changes: switching off turns {true, false,
    // true} into {false, false, true}. An empty list is given one element first, so that index 0
    // exists.
    std::vector<bool> functions = t.functions;
    if (functions.empty())
        functions.push_back(false);
    functions[0] = on;
    return drive(L, id, t.forward ? 1 : 0, t.driveMode == 2 ? 0 : t.v, t.vMax, functions, fault);
}

int function(lua_State *L)
{
    live(L);
    // Insists on a real boolean, because Lua counts 0 as true and func(train, 0) would otherwise
    // switch on.
    luaL_checktype(L, 2, LUA_TBOOLEAN);
    Fault fault;
    if (!functionBody(L, lua_toboolean(L, 2) != 0, fault))
        return raise(L, fault);
    return 0;
}

bool haltBody(lua_State *L, Fault &fault)
{
    int id = 0;
    if (!train(L, 1, &id, fault))
        return false;
    return drive(L, id, 2, 0, script(L).model().train(id).vMax, {}, fault);
}

int halt(lua_State *L)
{
    live(L);
    Fault fault;
    if (!haltBody(L, fault))
        return raise(L, fault);
    return 0;
}

// layout.switch(element, "straight"|"round"|"green"|"red")
bool switchBody(lua_State *L, int wanted, Fault &fault)
{
    std::string error;
    int id = 0;
    if (!script(L).resolveElement(L, 1, &id, &error))
        return fault.set(error);
    LayoutModel &model = script(L).model();
    const LayoutFile::Element *e = model.layout().element(id);
    // Options 0 and 1 are the turnout words, 2 and 3 the signal words. A word of the wrong kind is
    // refused, but only if the layout describes the element.
    const bool signalWord = wanted >= 2;
    std::string label = "element " + std::to_string(id);
    if (e != nullptr) {
        label += " (" + e->name + ")";
        const bool signal = e->kind == LayoutFile::Kind::Signal;
        if (signal != signalWord)
            return fault.set(label + " is a " + (signal ? "signal: green or red" : "turnout: straight or round"));
    }
    const bool straight = wanted == 0 || wanted == 2;
    // Straight and green share the position the model calls straight; round and red take the
    // other. With a straight position of 1, red gives 1 - 1 = 0. This holds only while positions
    // are 0 and 1.
    const int position = straight ? model.straightPosition(id) : 1 - model.straightPosition(id);
    if (!model.switchElement(id, position, position, 1))
        return fault.set(script(L).refusal(label));
    return true;
}

int switchElement(lua_State *L)
{
    live(L);
    static const char *const positions[] = {"straight", "round", "green", "red", nullptr};
    const int wanted = luaL_checkoption(L, 2, nullptr, positions);
    Fault fault;
    if (!switchBody(L, wanted, fault))
        return raise(L, fault);
    return 0;
}

bool contactBody(lua_State *L, int arg, int *address, Fault &fault)
{
    std::string error;
    if (script(L).resolveContact(L, arg, address, &error))
        return true;
    return fault.set(error);
}

int contact(lua_State *L)
{
    live(L);
    Fault fault;
    int address = 0;
    if (!contactBody(L, 1, &address, fault))
        return raise(L, fault);
    lua_pushboolean(L, script(L).model().contact(address));
    return 1;
}

int power(lua_State *L)
{
    live(L);
    // A script gets true, false or, while the power is unknown, nil; a plain "not layout.power()"
    // does not tell the last two apart.
    const std::optional<bool> on = script(L).model().power();
    if (on)
        lua_pushboolean(L, *on);
    else
        lua_pushnil(L);
    return 1;
}

int line(lua_State *L)
{
    live(L);
    lua_pushstring(L, script(L).lineUp() ? "up" : "down");
    return 1;
}

// layout.on_contact(contact [, "set"|"cleared"], handler): handler(set, address)
bool onContactBody(lua_State *L, Edge e, int fnRef, int *id, Fault &fault)
{
    int address = 0;
    if (!contactBody(L, 1, &address, fault))
        return false;
    std::string error;
    if (!script(L).onContact(address, e, fnRef, id, &error))
        return fault.set(error);
    return true;
}

int onContact(lua_State *L)
{
    live(L);
    // With two arguments the second is the handler and both edges count; with three the second is
    // the edge, where nil also means both.
    const int fnArg = lua_gettop(L) >= 3 ? 3 : 2;
    const Edge e = fnArg == 3 ? edge(L, 2, Edge::Both) : Edge::Both;
    luaL_checktype(L, fnArg, LUA_TFUNCTION);
    // Drops surplus arguments so that the handler is on top, where luaL_ref takes it from.
    lua_settop(L, fnArg);
    const int fnRef = luaL_ref(L, LUA_REGISTRYINDEX);
    Fault fault;
    int id = 0;
    if (!onContactBody(L, e, fnRef, &id, fault)) {
        // The registry reference keeps the handler from being collected. It stays with the script
        // on success; on failure it is released here, or the function would be held for as long as
        // the Lua state lives.
        luaL_unref(L, LUA_REGISTRYINDEX, fnRef);
        return raise(L, fault);
    }
    lua_pushinteger(L, id);
    return 1;
}

bool timerBody(lua_State *L, milliseconds delay, bool repeat, int fnRef, int *id, Fault &fault)
{
    std::string error;
    if (!script(L).addTimer(delay, repeat, fnRef, id, &error))
        return fault.set(error);
    return true;
}

int timer(lua_State *L, bool repeat)
{
    live(L);
    const milliseconds delay = seconds(L, 1, repeat ? "an interval" : "a delay");
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_settop(L, 2);
    // Handled as in onContact: the reference is given up here only if the timer is not accepted.
    const int fnRef = luaL_ref(L, LUA_REGISTRYINDEX);
    Fault fault;
    int id = 0;
    if (!timerBody(L, delay, repeat, fnRef, &id, fault)) {
        luaL_unref(L, LUA_REGISTRYINDEX, fnRef);
        return raise(L, fault);
    }
    lua_pushinteger(L, id);
    return 1;
}

int after(lua_State *L)
{
    return timer(L, false);
}

int every(lua_State *L)
{
    return timer(L, true);
}

int cancel(lua_State *L)
{
    live(L);
    const lua_Integer id = luaL_checkinteger(L, 1);
    // A number outside int's range answers false. Without the comparison 4294967297 could be cut
    // to 1 and cancel something else.
    lua_pushboolean(L, id == static_cast<int>(id) && script(L).cancel(static_cast<int>(id)));
    return 1;
}

bool waitBody(lua_State *L, Edge e, std::optional<milliseconds> timeout, Fault &fault)
{
    int address = 0;
    if (!contactBody(L, 1, &address, fault))
        return false;
    std::string error;
    if (!script(L).suspendFor(L, address, e, timeout, &error))
        return fault.set(error);
    return true;
}

// layout.wait(contact [, "set"|"cleared"|"both" [, timeout]]): true, or false at the timeout
int wait(lua_State *L)
{
    live(L);
    // Waits for Set unless told otherwise, unlike on_contact, which defaults to both edges.
    const Edge e = edge(L, 2, Edge::Set);
    std::optional<milliseconds> timeout;
    if (!lua_isnoneornil(L, 3))
        timeout = seconds(L, 3, "a timeout");
    Fault fault;
    if (!waitBody(L, e, timeout, fault))
        return raise(L, fault);
    // The wake-up is registered with the script before this yield. Control does not come back to
    // this function: the values passed to the resume become the results of layout.wait in the
    // script.
    return lua_yield(L, 0);
}

bool sleepBody(lua_State *L, milliseconds time, Fault &fault)
{
    std::string error;
    if (!script(L).suspendFor(L, time, &error))
        return fault.set(error);
    return true;
}

int sleep(lua_State *L)
{
    live(L);
    const milliseconds time = seconds(L, 1, "a sleep");
    Fault fault;
    if (!sleepBody(L, time, fault))
        return raise(L, fault);
    return lua_yield(L, 0);
}

// One log line: the arguments as tostring gives them, spaces between; control
// characters escaped and the line cut, so that it stays one line of the log.
void logBody(lua_State *L, const char *text, size_t length)
{
    script(L).log(logText(std::string_view(text, length), kMaxLogLine));
}

int log(lua_State *L)
{
    live(L);
    // Counted before the buffer is set up, since the buffer may put values of its own on the
    // stack.
    const int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (int i = 1; i <= n; ++i) {
        if (i > 1)
            luaL_addchar(&b, ' ');
        // Pushes the text, which luaL_addvalue then pops. It may run a script's __tostring and
        // raise an error, so no C++ object may be alive in this loop.
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    size_t length = 0;
    // The length is passed along because a Lua string may contain zero bytes. The pointer is good
    // while the string stays on the stack.
    const char *text = lua_tolstring(L, -1, &length);
    logBody(L, text, length);
    return 0;
}

} // namespace

// Needs the Script to be reachable from L already, as its name is read here. The stack ends as it
// began: setfield takes the name, and the two setglobal calls take the log function and the table.
int openLayoutApi(lua_State *L)
{
    // The entry is "func" because function is a reserved word in Lua and could not follow the dot.
    static const luaL_Reg functions[] = {
        {"speed", speed},       {"direction", direction}, {"func", function},       {"halt", halt},
        {"switch", switchElement}, {"contact", contact},  {"power", power},         {"line", line},
        {"on_contact", onContact}, {"after", after},      {"every", every},         {"cancel", cancel},
        {"wait", wait},         {"sleep", sleep},         {"log", log},             {nullptr, nullptr},
    };
    luaL_newlib(L, functions);
    lua_pushstring(L, script(L).name().c_str());
    lua_setfield(L, -2, "name");
    // Replaces Lua's own print, so its output goes through the same escaping and cutting as
    // layout.log.
    lua_pushcfunction(L, log);
    lua_setglobal(L, "print");
    lua_setglobal(L, "layout");
    return 0;
}

} // namespace vantrod::automation
