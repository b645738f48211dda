// A Lua state that reaches no file, process or network: the base library without
// dofile, loadfile, binary chunks and __gc metamethods, and string, table, math,
// utf8, coroutine.
#ifndef VANTROD_AUTOMATION_SANDBOX_H
#define VANTROD_AUTOMATION_SANDBOX_H

#include "automation/memory_cap.h"

struct lua_State;

namespace vantrod::automation {

// A new state allocating through cap, its libraries opened and trimmed; nullptr
// where the cap does not even hold that.
lua_State *openSandbox(MemoryCap &cap);

} // namespace vantrod::automation

#endif
