// vantrod's pattern functions against Lua's own on any pattern and subject: the same
// results and the same errors. Input: a selector byte (the function, the init, the
// replacement), then the pattern, a newline, the subject. Where ours runs past a
// generous budget the pair is not compared: Lua's own might take hours on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <lua.hpp>

#include "automation/pattern_functions.h"

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

// Stops a pattern run by raising a Lua error. The lua_pcall in call() catches that and turns it
// into text, so the caller learns of it from the over flag, which stays set until the next input
// resets it.
class Budget : public vantrod::automation::InstructionBudget {
public:
    long instructionsLeft(lua_State *) override { return left; }
    void spend(lua_State *L, long instructions) override
    {
        left -= instructions;
        if (left <= 0) {
            // Set before luaL_error, which does not return.
            over = true;
            luaL_error(L, "over the budget");
        }
    }
    long left = 0;
    bool over = false;
};

Budget budget;

lua_State *open(bool ours)
{
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    if (ours)
        vantrod::automation::replacePatternFunctions(L, &budget);
    return L;
}

// Writes each value as type:text, so a string "3" and a number 3 differ: "string:3," against
// "number:3,". luaL_tolstring pushes its text on the stack, so it must be popped before the loop
// reads the top again.
void show(lua_State *L, int from, std::string *out)
{
    for (int i = from; i <= lua_gettop(L); ++i) {
        size_t length = 0;
        const char *text = luaL_tolstring(L, i, &length);
        *out += luaL_typename(L, i);
        *out += ':';
        out->append(text, length);
        *out += ',';
        lua_pop(L, 1);
    }
}

// One call as text: its results or its error.
std::string call(lua_State *L, int selector, const std::string &pattern, const std::string &subject)
{
    static const char *const functions[] = {"find", "match", "gmatch", "gsub"};
    static const char *const replacements[] = {"<%0>", "%1", "%2%%", "%"};
    // For selector 0x94 the low two bits pick find, the next three give 5 - 3 = init 2, and the
    // top bit adds the plain flag.
    const int which = selector & 3;
    const lua_Integer init = ((selector >> 2) & 7) - 3;  // -3..4
    lua_settop(L, 0);
    lua_getglobal(L, "string");
    lua_getfield(L, 1, functions[which]);
    lua_pushlstring(L, subject.data(), subject.size());
    lua_pushlstring(L, pattern.data(), pattern.size());
    int args = 2;
    if (which == 3) {
        // gsub takes no init, so bits 5 and 6 choose its replacement; 3 means a function, which
        // returns false for a first capture of 'x'.
        const int kind = (selector >> 5) & 3;
        if (kind == 3)
            luaL_dostring(L, "return function(a, b) if a == 'x' then return false end return b or '=' end");
        else
            lua_pushstring(L, replacements[kind]);
        args = 3;
    } else if (init != 1) {
        lua_pushinteger(L, init);
        args = 3;
        if (which == 0 && (selector & 0x80) != 0) {
            lua_pushboolean(L, 1);
            args = 4;
        }
    }
    std::string out;
    if (lua_pcall(L, args, LUA_MULTRET, 0) != LUA_OK)
        return "error:" + std::string(lua_tostring(L, -1));
    if (which != 2) {
        // Index 1 still holds the string table, so results start at 2.
        show(L, 2, &out);
        return out;
    }
    // The iterator stays at index 2. Each round drops the previous results and calls a copy, since
    // lua_pcall consumes the function. At most 20 matches are compared.
    for (int n = 0; n < 20; ++n) {
        lua_settop(L, 2);
        lua_pushvalue(L, 2);
        if (lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK)
            return out + "error:" + lua_tostring(L, -1);
        if (lua_isnil(L, 3))
            break;
        show(L, 3, &out);
        out += '|';
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static lua_State *real = open(false);
    static lua_State *ours = open(true);
    if (size < 1 || size > 512)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t cut = input.find('\n');
    const std::string pattern = input.substr(0, cut);
    const std::string subject = cut == std::string::npos ? "" : input.substr(cut + 1);
    budget.left = 200000;
    budget.over = false;
    // Ours runs first, so that a pair over the budget returns before Lua's own, which has no
    // limit, is started.
    const std::string mine = call(ours, data[0], pattern, subject);
    if (budget.over)
        return 0;
    require(mine == call(real, data[0], pattern, subject));
    return 0;
}
