// string.find, string.match, string.gmatch and string.gsub on PatternMatcher: the same
// language, results and errors as Lua's own, but every step of the matching counted
// against the running code's instruction budget, so that a pattern that backtracks
// over a long subject ends like an endless loop instead of holding the thread.
#ifndef VANTROD_AUTOMATION_PATTERN_FUNCTIONS_H
#define VANTROD_AUTOMATION_PATTERN_FUNCTIONS_H

struct lua_State;

namespace vantrod::automation {

// Matching steps a Lua instruction is worth. A step (a pattern item tried at a
// position, a character taken by a repetition or %b) takes about 6 ns and an
// instruction 1-2 ns, so a search of a short string costs a few instructions, about
// the call it is, and a run's budget of 1,000,000 instructions holds 4,000,000 steps:
// about 25 ms of matching at most.
constexpr long kStepsPerInstruction = 4;

// What the functions charge their work to.
class InstructionBudget {
public:
    // Instructions the running code may still execute.
    virtual long instructionsLeft(lua_State *L) = 0;
    // Takes them off; past the budget it raises the budget's error and does not return.
    virtual void spend(lua_State *L, long instructions) = 0;

protected:
    ~InstructionBudget() = default;
};

// Puts the four functions in the string table (the strings' methods are its fields);
// budget outlives the state (nullptr: unlimited).
void replacePatternFunctions(lua_State *L, InstructionBudget *budget);

} // namespace vantrod::automation

#endif
