/*
 * Runs the four functions over a PatternMatcher and turns the ranges it finds into Lua values. A
 * search asks the budget what is left, hands that to the matcher as its allowance of steps, and
 * charges the steps taken before a result or a pattern error goes back. The budget reaches the
 * functions as a light userdata upvalue. The matcher points into the subject and the pattern, so
 * both strings stay on the stack or in upvalues while it is in use, and captures are pushed before
 * the next search overwrites them.
 */
#include "automation/pattern_functions.h"

#include "automation/pattern_matcher.h"

#include <lua.hpp>

#include <climits>
#include <cstring>

// Every function here may raise a Lua error (a longjmp): nothing on their frames has a
// destructor.
namespace vantrod::automation {

namespace {

using Status = PatternMatcher::Status;

// The budget is upvalue 1 of the four functions and upvalue 4 of gmatch's iterator. Null where
// they were registered without one.
InstructionBudget *budgetAt(lua_State *L, int upvalue)
{
    return static_cast<InstructionBudget *>(lua_touserdata(L, lua_upvalueindex(upvalue)));
}

// An index of the subject, counted from its end where negative, as a 1-based position.
size_t position(lua_Integer index, size_t length)
{
    if (index > 0)
        return static_cast<size_t>(index);
    if (index == 0 || index < -static_cast<lua_Integer>(length))
        return 1;
    // The unsigned sum wraps around to the right value: -2 in a subject of 5 bytes gives 5 - 2 + 1
    // = 4.
    return length + static_cast<size_t>(index) + 1;
}

// Instructions as matcher steps, held at LONG_MAX where the product would overflow; 1000
// instructions allow 4000 steps.
long allowance(long instructions)
{
    if (instructions <= 0)
        return 0;
    return instructions > LONG_MAX / kStepsPerInstruction ? LONG_MAX : instructions * kStepsPerInstruction;
}

// Charges steps (rounded up to whole instructions).
void charge(lua_State *L, InstructionBudget *budget, long steps)
{
    // 5 steps cost (5 + 4 - 1) / 4 = 2 instructions, and a single step a whole one.
    if (budget != nullptr && steps > 0)
        budget->spend(L, (steps + kStepsPerInstruction - 1) / kStepsPerInstruction);
}

// One search within what is left of the budget; a malformed pattern raises its error.
bool search(lua_State *L, InstructionBudget *budget, PatternMatcher &m, size_t from, size_t lastEnd)
{
    const long left = budget != nullptr ? budget->instructionsLeft(L) : LONG_MAX;
    m.allow(budget != nullptr ? allowance(left) : LONG_MAX);
    const Status status = m.search(from, lastEnd);
    // Asking for one instruction more than is left takes the budget past its end, where spend
    // raises its error, so a search cut short does not pass for one without a match.
    if (status == Status::OutOfSteps)
        budget->spend(L, left > 0 ? left + 1 : 1);
    // Charged before the error below is raised, so a malformed pattern pays for its steps too.
    charge(L, budget, m.used());
    if (status == Status::Malformed)
        luaL_error(L, "%s", m.error());
    return status == Status::Matched;
}

// Pushes capture i, counted from 0. In a pattern without captures, 0 stands for the whole match,
// which is how "%1" in a replacement and the key of a table lookup work there.
void pushCapture(lua_State *L, const PatternMatcher &m, const char *s, int i)
{
    if (i >= m.captures()) {
        if (i != 0)
            luaL_error(L, "invalid capture index %%%d", i + 1);
        lua_pushlstring(L, s + m.start(), m.end() - m.start());
        return;
    }
    const PatternMatcher::Capture &c = m.capture(i);
    // A pattern such as "(a" can match with its capture still open; only here, where the text is
    // wanted, does that become an error.
    if (c.length == PatternMatcher::kOpen)
        luaL_error(L, "unfinished capture");
    if (c.length == PatternMatcher::kPosition)
        lua_pushinteger(L, static_cast<lua_Integer>(c.start) + 1);
    else
        lua_pushlstring(L, s + c.start, static_cast<size_t>(c.length));
}

// The captures, or the whole match where there are none and whole is asked for.
int pushCaptures(lua_State *L, const PatternMatcher &m, const char *s, bool whole)
{
    const int n = m.captures() == 0 && whole ? 1 : m.captures();
    // Up to 32 captures may be pushed, more than the 20 free slots Lua guarantees a C function.
    luaL_checkstack(L, n, "too many captures");
    for (int i = 0; i < n; ++i)
        pushCapture(L, m, s, i);
    return n;
}

// strchr also finds the terminating zero of its list, hence the second test: a zero byte in the
// pattern is an ordinary character.
bool hasSpecials(const char *p, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (std::strchr("^$*+?.([%-", p[i]) != nullptr && p[i] != '\0')
            return true;
    return false;
}

// The common body of find and match. init is 0-based and may equal ls, where an empty match is
// still possible: find("abc", "", 4) gives 4 and 3.
int findOrMatch(lua_State *L, bool find)
{
    size_t ls = 0, lp = 0;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    const size_t init = position(luaL_optinteger(L, 3, 1), ls) - 1;
    InstructionBudget *budget = budgetAt(L, 1);
    if (init > ls) {
        luaL_pushfail(L);
        return 1;
    }
    // A plain search needs no matcher: it compares bytes, and is charged one instruction for every
    // 8 bytes scanned plus one, so 80 bytes cost 11.
    if (find && (lua_toboolean(L, 4) || !hasSpecials(p, lp))) {
        const void *at = lp == 0 ? s + init : memmem(s + init, ls - init, p, lp);
        const size_t scanned = at != nullptr ? static_cast<const char *>(at) - (s + init) + lp : ls - init;
        charge(L, budget, static_cast<long>(scanned / 8 + 1));
        if (at == nullptr) {
            luaL_pushfail(L);
            return 1;
        }
        const size_t start = static_cast<size_t>(static_cast<const char *>(at) - s);
        lua_pushinteger(L, static_cast<lua_Integer>(start) + 1);
        // Lua's last position is inclusive and 1-based, which is the same number as the 0-based
        // end past the match: "b" in "abc" gives 2 and 2.
        lua_pushinteger(L, static_cast<lua_Integer>(start + lp));
        return 2;
    }
    PatternMatcher m(s, ls, p, lp, true);
    if (!search(L, budget, m, init, PatternMatcher::kNone)) {
        luaL_pushfail(L);
        return 1;
    }
    if (!find)
        return pushCaptures(L, m, s, true);
    lua_pushinteger(L, static_cast<lua_Integer>(m.start()) + 1);
    lua_pushinteger(L, static_cast<lua_Integer>(m.end()));
    return 2 + pushCaptures(L, m, s, false);
}

int find(lua_State *L)
{
    return findOrMatch(L, true);
}

int match(lua_State *L)
{
    return findOrMatch(L, false);
}

// Lives in a userdata upvalue, so that it lasts from one call of the iterator to the next.
struct GmatchState {
    size_t at;       // where the next search starts
    size_t lastEnd;  // where the last match ended
};

// Upvalues: subject, pattern, GmatchState, budget. Each call builds a new matcher and resumes at
// the saved position. lastEnd keeps empty matches moving: "%d*" on "ab" matches at 0, then refuses
// the empty match ending at 0 and goes on to 1.
int gmatchNext(lua_State *L)
{
    size_t ls = 0, lp = 0;
    const char *s = lua_tolstring(L, lua_upvalueindex(1), &ls);
    const char *p = lua_tolstring(L, lua_upvalueindex(2), &lp);
    auto *state = static_cast<GmatchState *>(lua_touserdata(L, lua_upvalueindex(3)));
    if (state->at > ls)
        return 0;
    PatternMatcher m(s, ls, p, lp, false);
    if (!search(L, budgetAt(L, 4), m, state->at, state->lastEnd)) {
        // Past the end of the subject, so that later calls return at once without a search.
        state->at = ls + 1;
        return 0;
    }
    state->at = state->lastEnd = m.end();
    return pushCaptures(L, m, s, true);
}

int gmatch(lua_State *L)
{
    size_t ls = 0;
    // The two checks also turn number arguments into strings in place, so the iterator finds
    // strings in its upvalues.
    luaL_checklstring(L, 1, &ls);
    luaL_checkstring(L, 2);
    size_t init = position(luaL_optinteger(L, 3, 1), ls) - 1;
    if (init > ls)
        init = ls + 1;
    // Drops the init argument, so that subject, pattern, state and budget lie in the order
    // gmatchNext reads its upvalues.
    lua_settop(L, 2);
    auto *state = static_cast<GmatchState *>(lua_newuserdatauv(L, sizeof(GmatchState), 0));
    state->at = init;
    state->lastEnd = PatternMatcher::kNone;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushcclosure(L, gmatchNext, 4);
    return 1;
}

// A string replacement: %0-%9 the match and its captures, %% a '%'.
void addString(lua_State *L, luaL_Buffer *b, const PatternMatcher &m, const char *s, InstructionBudget *budget)
{
    size_t length = 0;
    const char *r = lua_tolstring(L, 3, &length);
    // Read whole for each match, whatever it adds (a long "%0" of empty matches adds nothing).
    charge(L, budget, static_cast<long>(length / 8));
    const char *end = r + length;
    while (r < end) {
        const char *escape = static_cast<const char *>(std::memchr(r, '%', static_cast<size_t>(end - r)));
        if (escape == nullptr) {
            luaL_addlstring(b, r, static_cast<size_t>(end - r));
            return;
        }
        luaL_addlstring(b, r, static_cast<size_t>(escape - r));
        // A '%' at the very end reads as '\0' and falls through to the error.
        const char c = escape + 1 < end ? escape[1] : '\0';
        if (c == '%') {
            luaL_addchar(b, '%');
        } else if (c == '0') {
            luaL_addlstring(b, s + m.start(), m.end() - m.start());
        } else if (c >= '1' && c <= '9') {
            // A position capture is pushed as a number. tolstring puts its text on top and the
            // remove takes the original from below it, because the buffer allows only the value to
            // be added above its own stack slots.
            pushCapture(L, m, s, c - '1');
            luaL_tolstring(L, -1, nullptr);
            lua_remove(L, -2);
            luaL_addvalue(b);
        } else {
            luaL_error(L, "invalid use of '%c' in replacement string", '%');
        }
        r = escape + 2;
    }
}

// Adds what replaces one match. A function gets all captures, or the whole match where there are
// none; a table is indexed by the first of these. A number as their result counts as a string.
void addReplacement(lua_State *L, luaL_Buffer *b, const PatternMatcher &m, const char *s, int kind,
                    InstructionBudget *budget)
{
    if (kind == LUA_TFUNCTION) {
        lua_pushvalue(L, 3);
        const int n = pushCaptures(L, m, s, true);
        lua_call(L, n, 1);
    } else if (kind == LUA_TTABLE) {
        pushCapture(L, m, s, 0);
        lua_gettable(L, 3);
    } else {
        addString(L, b, m, s, budget);
        return;
    }
    if (!lua_toboolean(L, -1)) {
        lua_pop(L, 1);
        luaL_addlstring(b, s + m.start(), m.end() - m.start());  // false or nil: the match stays
    } else if (!lua_isstring(L, -1)) {
        luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
    } else {
        luaL_addvalue(b);
    }
}

int gsub(lua_State *L)
{
    size_t ls = 0, lp = 0;
    const char *s = luaL_checklstring(L, 1, &ls);
    const char *p = luaL_checklstring(L, 2, &lp);
    const int kind = lua_type(L, 3);
    // One more than the length is the most matches there can be: an empty pattern matches "abc" at
    // 0, 1, 2 and 3.
    const lua_Integer most = luaL_optinteger(L, 4, static_cast<lua_Integer>(ls) + 1);
    luaL_argexpected(L, kind == LUA_TNUMBER || kind == LUA_TSTRING || kind == LUA_TFUNCTION || kind == LUA_TTABLE, 3,
                     "string/function/table");
    InstructionBudget *budget = budgetAt(L, 1);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    PatternMatcher m(s, ls, p, lp, true);
    size_t at = 0, lastEnd = PatternMatcher::kNone;
    lua_Integer n = 0;
    // at is where the uncopied text starts. With "%w*" on "abc" the first match ends at 3; the
    // empty one there ends at lastEnd and is refused, so the count is 1.
    while (n < most && search(L, budget, m, at, lastEnd)) {
        luaL_addlstring(&b, s + at, m.start() - at);
        ++n;
        addReplacement(L, &b, m, s, kind, budget);
        at = lastEnd = m.end();
        // The matcher has dropped the '^' from its pattern, so another search would anchor at the
        // end of this match as if the subject began there.
        if (m.anchored())
            break;
    }
    luaL_addlstring(&b, s + at, ls - at);
    luaL_pushresult(&b);
    lua_pushinteger(L, n);
    return 2;
}

} // namespace

// The string library must be open already, since its global table is the one changed. setfuncs
// gives each function the budget as its upvalue and pops it; the last pop takes the table.
void replacePatternFunctions(lua_State *L, InstructionBudget *budget)
{
    static const luaL_Reg functions[] = {
        {"find", find}, {"match", match}, {"gmatch", gmatch}, {"gsub", gsub}, {nullptr, nullptr}};
    lua_getglobal(L, LUA_STRLIBNAME);
    lua_pushlightuserdata(L, budget);
    luaL_setfuncs(L, functions, 1);
    lua_pop(L, 1);
}

} // namespace vantrod::automation
