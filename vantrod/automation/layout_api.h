// The `layout` table a script drives the layout with (see vantrod-automation(7)),
// and print as layout.log.
#ifndef VANTROD_AUTOMATION_LAYOUT_API_H
#define VANTROD_AUTOMATION_LAYOUT_API_H

struct lua_State;

namespace vantrod::automation {

// Sets the globals `layout` and `print` in the state of a Script.
int openLayoutApi(lua_State *L);

} // namespace vantrod::automation

#endif
