#include "automation/sandbox.h"

#include <lua.hpp>

#include <cstdlib>
#include <initializer_list>
#include <cstring>

namespace vantrod::automation {

namespace {

// load with mode "t" whatever the script asks: a binary chunk can break the VM.
int textOnlyLoad(lua_State *L)
{
    lua_settop(L, 4);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 4, LUA_MULTRET);
    return lua_gettop(L);
}

// collectgarbage with the options that read or run the collector; stopping it or
// changing its pace is the daemon's.
int boundedCollect(lua_State *L)
{
    const char *option = luaL_optstring(L, 1, "collect");
    for (const char *allowed : {"collect", "count", "step", "isrunning"})
        if (std::strcmp(option, allowed) == 0) {
            lua_pushvalue(L, lua_upvalueindex(1));
            lua_insert(L, 1);
            lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
            return lua_gettop(L);
        }
    return luaL_error(L, "collectgarbage: option '%s' is not available to automations", option);
}

// setmetatable without __gc: Lua runs finalizers with its hooks off, so the instruction
// budget could not end one that loops. A table only becomes finalizable through a
// metatable that has __gc when it is set, so refusing it here is enough.
int setmetatableWithoutGc(lua_State *L)
{
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL)
            return luaL_argerror(L, 2, "a __gc metamethod is not available to automations");
        lua_pop(L, 1);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

// utf8.len and utf8.offset read their string whole and allocate nothing: its length
// counts against the budget as what a run allocates does (16 bytes an instruction).
int lengthCounted(lua_State *L)
{
    size_t length = 0;
    if (lua_type(L, 1) == LUA_TSTRING)
        lua_tolstring(L, 1, &length);
    auto *budget = static_cast<InstructionBudget *>(lua_touserdata(L, lua_upvalueindex(2)));
    if (budget != nullptr && length >= 16)
        budget->spend(L, static_cast<long>(length / 16));
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int panic(lua_State *)
{
    // Every host call is protected: reaching here is a fault of the daemon's own.
    std::abort();
}

int open(lua_State *L)
{
    static const luaL_Reg libraries[] = {
        {LUA_GNAME, luaopen_base},          {LUA_STRLIBNAME, luaopen_string},
        {LUA_TABLIBNAME, luaopen_table},    {LUA_MATHLIBNAME, luaopen_math},
        {LUA_UTF8LIBNAME, luaopen_utf8},    {LUA_COLIBNAME, luaopen_coroutine},
    };
    for (const luaL_Reg &lib : libraries) {
        luaL_requiref(L, lib.name, lib.func, 1);
        lua_pop(L, 1);
    }
    lua_pushnil(L);
    lua_setglobal(L, "dofile");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    lua_getglobal(L, "load");
    lua_pushcclosure(L, textOnlyLoad, 1);
    lua_setglobal(L, "load");
    lua_getglobal(L, "setmetatable");
    lua_pushcclosure(L, setmetatableWithoutGc, 1);
    lua_setglobal(L, "setmetatable");
    lua_getglobal(L, "collectgarbage");
    lua_pushcclosure(L, boundedCollect, 1);
    lua_setglobal(L, "collectgarbage");
    // string.dump makes binary chunks, which nothing here loads.
    lua_getglobal(L, LUA_STRLIBNAME);
    lua_pushnil(L);
    lua_setfield(L, -2, "dump");
    lua_pop(L, 1);
    // Lua's own match in C, out of the count hook's reach.
    replacePatternFunctions(L, static_cast<InstructionBudget *>(lua_touserdata(L, 1)));
    lua_getglobal(L, LUA_UTF8LIBNAME);
    for (const char *name : {"len", "offset"}) {
        lua_getfield(L, -1, name);
        lua_pushvalue(L, 1);
        lua_pushcclosure(L, lengthCounted, 2);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
    return 0;
}

} // namespace

lua_State *openSandbox(MemoryCap &cap, InstructionBudget *budget)
{
    lua_State *L = lua_newstate(MemoryCap::allocate, &cap);
    if (L == nullptr)
        return nullptr;
    lua_atpanic(L, panic);
    lua_pushcfunction(L, open);
    lua_pushlightuserdata(L, budget);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        lua_close(L);
        return nullptr;
    }
    return L;
}

} // namespace vantrod::automation
