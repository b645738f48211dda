// A Lua state that reaches no file, process or network: the base library without
// dofile, loadfile, binary chunks and __gc metamethods, and string, table, math,
// utf8, coroutine; the string library's pattern functions are the daemon's own,
// which count their steps.
#ifndef VANTROD_AUTOMATION_SANDBOX_H
#define VANTROD_AUTOMATION_SANDBOX_H

#include "automation/memory_cap.h"
#include "automation/pattern_functions.h"

struct lua_State;

namespace vantrod::automation {

// A new state allocating through cap, its libraries opened and trimmed, its pattern
// functions counted against budget; nullptr where the cap does not even hold that.
lua_State *openSandbox(MemoryCap &cap, InstructionBudget *budget);

} // namespace vantrod::automation

#endif
