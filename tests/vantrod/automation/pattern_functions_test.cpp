// The daemon's pattern functions against Lua's own: one state with the real string
// library, one with ours in its place, the same expressions in both; and the budget
// that ends a pattern bomb.
#include "automation/pattern_functions.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vantrod::automation::InstructionBudget;
using vantrod::automation::replacePatternFunctions;

// Each value as type:text, errors as "false,string:<message>".
const char *kHarness = R"(
function show(...)
  local out = {}
  for i = 1, select('#', ...) do
    local v = select(i, ...)
    out[#out + 1] = type(v) .. ':' .. tostring(v)
  end
  return table.concat(out, ',')
end
function collect(it)
  local out = {}
  for _ = 1, 50 do
    local r = table.pack(it())
    if r[1] == nil then break end
    out[#out + 1] = show(table.unpack(r, 1, r.n))
  end
  return table.concat(out, '|')
end
function run(code)
  local f = assert(load('return ' .. code, '=case'))
  return show(pcall(f))
end
)";

// Counts down a fixed allowance and raises a Lua error once it is used up, where a daemon would
// have a running script's own budget. Only what the pattern functions pass to spend is counted.
class Budget : public InstructionBudget {
public:
    explicit Budget(long instructions) : left(instructions) {}
    long instructionsLeft(lua_State *) override { return left; }
    // Books the charge before it checks, so spent includes the charge that broke the budget.
    // Reaching exactly zero already ends the run: with 10 left, a charge of 9 passes and a charge
    // of 10 raises. luaL_error does not return; it unwinds to the nearest protected call, which is
    // the pcall in the harness's run.
    void spend(lua_State *L, long instructions) override
    {
        spent += instructions;
        left -= instructions;
        if (left <= 0)
            luaL_error(L, "budget exceeded");
    }
    // May fall below zero. It is not refilled, so a Budget that has run out raises again at the
    // next charge.
    long left;
    long spent = 0;
};

// A Lua state with the harness loaded, closed when the object goes. It owns L, so keep one State
// for each lua_State and do not copy it.
struct State {
    explicit State(bool ours, InstructionBudget *budget = nullptr) : L(luaL_newstate())
    {
        // The libraries come first: this call fills the string table with Lua's own functions, and
        // would put them back over ours if it ran after the replacement.
        luaL_openlibs(L);
        if (ours)
            replacePatternFunctions(L, budget);
        // A fatal ASSERT cannot be used in a constructor, as it returns a value-less return from
        // the function. So the failure is recorded and the test goes on, with each later run
        // giving a "harness: " text.
        if (luaL_dostring(L, kHarness) != LUA_OK)
            ADD_FAILURE() << lua_tostring(L, -1);
    }
    ~State() { lua_close(L); }
    // Evaluates one Lua expression and gives its outcome as text, so that two states can be
    // compared by comparing strings. For example ('hello'):find('l', -2) starts at the fourth
    // letter and gives "boolean:true,number:4,number:4". An error inside the expression comes back
    // the same way, after "boolean:false".
    std::string run(const std::string &code)
    {
        lua_getglobal(L, "run");
        // Pushed with its length, so the code is not cut at a zero byte.
        lua_pushlstring(L, code.data(), code.size());
        // Catches what the harness's inner pcall does not cover, such as an expression that fails
        // to compile: the assert around load raises outside that pcall.
        if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
            // Copied before the pop, because the characters belong to Lua and may be collected
            // once the value has left the stack.
            std::string error = std::string("harness: ") + lua_tostring(L, -1);
            lua_pop(L, 1);
            return error;
        }
        std::string result = lua_tostring(L, -1);
        lua_pop(L, 1);
        return result;
    }
    lua_State *L;
};

// A Lua string literal of any bytes.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    // Read as unsigned, so that bytes above 127 give 128 to 255 and not a negative number.
    for (unsigned char c : text) {
        char escape[8];
        // Always three digits, since Lua reads up to three after the backslash. "a1" becomes
        // \097\049; a shorter \97 followed by a plain digit would be read as another number.
        std::snprintf(escape, sizeof escape, "\\%03u", c);
        out += escape;
    }
    return out + "\"";
}

// Malformed patterns stand here beside the valid ones because their error messages must agree too.
// Keep the empty pattern first: the test knows it by its place, and takes any other entry that
// begins with a zero byte as a pattern of that one byte.
const char *kPatterns[] = {
    "", "a", "a*", "a+", "a-", "a?", "^a", "a$", "^$", ".", ".-", ".*", "^.-$", "%a+", "%A+", "%d+", "%D", "%l%u",
    "%s*", "%S+", "%w+", "%W", "%x+", "%X", "%p", "%P+", "%c", "%C", "%g+", "%G", "%u+", "%U", "%L", "[abc]",
    "[^abc]+", "[a-c]+", "[%d_]+", "[]]", "[^]]+", "[a-]", "[-a]+", "[%a-z]", "[%]]", "[a-%%]", "[%a-]", "[z-a]",
    "()a()", "(a)(b)", "(a*(.)%w(%s*))", "%bxy", "%b()", "%b))", "%f[%w]%w+", "%f[%W]", "%f[%a]", "%f[^%z]",
    "(.)%1", "(%w+)%s*=%s*(%w+)", "a.-b", "^(%d+):(%d+)$", "%.", "%%", "x$y", "a^b", "$", "^", "^^", "$$",
    "%", "[a", "[^", "[", "[]", "[^]", "(", ")", "%1", "(()", "%b", "%ba", "%f", "%fa", "(a)%2", "((a)", "[%",
    "%g", ".-$", "(.-)%s", "a?b?c?", "(h)(e)(l)(l)(o)", "^(.-)%.(%w+)$", "%z", "%Z+", "(a)%1", "()", "(()())",
    "(a*)", "(a-)b", "%)", "%(", "[%w%.]+", "[^%s]+$", "%0", "(a)%0", "a-$", "[a-c-e]+", ".?.?.?", "%x*%X",
    "\0", "%f[%z]", "(%f[%l])", "a+?", "a**", "%5", "[%f]", "%fx"};

// Chosen so that the patterns have something to find and something to fail on. In "xaaxyb", %bxy
// fails from the first x, whose count never returns to zero, and then matches "xy" at 4 to 5.
const char *kSubjects[] = {"", "a", "aaa", "abc", "hello world", "12:30", "(a(b)c)", "xaaxyb", "]]-a",
                           "a.b%c", "key = value", "THE (quick) fox", "file.tar.gz", "a^b$c", "\t\n z"};

// Lua's own library is the reference, so no expected results are written down. Values, captures,
// counts and error texts are all part of the compared string.
TEST(PatternFunctions, GiveWhatLuasOwnGiveForEveryPatternAndSubject)
{
    State real(false), ours(true);
    int cases = 0;
    for (const char *p : kPatterns) {
        // strlen would give 0 for the pattern made of a single zero byte and turn it into a second
        // empty pattern, hence the explicit length of 1.
        const std::string pattern = quoted(std::string(p, p[0] == '\0' && p != kPatterns[0] ? 1 : std::strlen(p)));
        for (const char *s : kSubjects) {
            const std::string subject = quoted(s);
            // The replacement '<%0>' makes each match visible: gsub on "aaa" with a+ gives "<aaa>"
            // and a count of 1, so a match of the wrong extent shows in the text.
            for (const std::string &code :
                 {"string.find(" + subject + ", " + pattern + ")", "string.match(" + subject + ", " + pattern + ")",
                  "collect(string.gmatch(" + subject + ", " + pattern + "))",
                  "string.gsub(" + subject + ", " + pattern + ", '<%0>')"}) {
                EXPECT_EQ(ours.run(code), real.run(code)) << code;
                ++cases;
            }
        }
    }
    // Guards against tables cut so short that the loops prove little. Each pattern gives 15
    // subjects times 4 calls, 60 cases, so at least 17 patterns are needed to pass 1000.
    EXPECT_GT(cases, 1000);
}

TEST(PatternFunctions, GiveWhatLuasOwnGiveForInitsReplacementsAndErrors)
{
    // Expressions are written for Lua inside C++ literals, so "\\0" here reaches Lua as \0. Many
    // come in pairs around an edge: finding '' in 'hello' from 6, just past the end, gives 6 and
    // 5, while from 7 it gives nil. The cases with 32 and 33 captures lie on either side of Lua's
    // usual limit.
    const char *cases[] = {
        // find's init and plain
        "('hello'):find('l', 0)", "('hello'):find('l', -1)", "('hello'):find('l', -2)", "('hello'):find('l', -100)",
        "('hello'):find('', 5)", "('hello'):find('', 6)", "('hello'):find('', 7)", "('hello'):find('o', 6)",
        "('a.b'):find('.', 1, true)", "('a.b'):find('.', 2, true)", "('a.b'):find('%.', 1, false)",
        "('a+b'):find('+', 1, true)", "('aaa'):find('aa', 2)", "('abc'):find('', 10, true)",
        "('x'):find('x', math.mininteger)", "('x'):find('x', math.maxinteger)", "string.find(12345, 34)",
        "string.find('12345', 3, 1.0)", "string.find('a', 'a', 1.5)", "string.find('a', 'a', '2')",
        "string.find('abcabc', 'b', 3, nil)", "string.find('a\\0b', '[\\0-\\1]')", "string.find('a\\0b', '\\0')", "string.find('a\\0b', '%z')",
        "('x'):find()", "string.find()", "string.find({}, 'a')", "string.find('a', {})",
        // match's and gmatch's init
        "('hello'):match('l+', -3)", "('hello'):match('.', 10)", "('hello'):match('^l', 3)",
        "('hello'):match('()', 6)", "('hello'):match('()', 7)",
        "collect(('a1b2c3'):gmatch('%d', 3))", "collect(('a1b2c3'):gmatch('%d', -2))",
        "collect(('abc'):gmatch('', 4))", "collect(('abc'):gmatch('', 5))", "collect(('abc'):gmatch('', -10))",
        "collect(('^a^a'):gmatch('^a'))", "collect(('hello world from Lua'):gmatch('%a+'))",
        "collect(('k=v, a=b'):gmatch('(%w+)=(%w+)'))", "collect(('abc'):gmatch('()'))",
        "collect(('aaa'):gmatch('a*'))", "collect(('abab'):gmatch('b*'))", "collect(string.gmatch('x', '('))",
        "string.gmatch('x')", "collect(string.gmatch(123, 2))",
        // gsub's replacements and count
        "('hello world'):gsub('o', '0')", "('hello world'):gsub('o', '0', 1)", "('hello'):gsub('l', 'L', 0)",
        "('hello'):gsub('l', 'L', -1)", "('hello'):gsub('l', 'L', 2.0)", "('hello'):gsub('l', 'L', 2.5)",
        "('hello'):gsub('', '-')", "('abc'):gsub('%w*', 'x')", "('abc'):gsub('b*', 'x')",
        "('hello world'):gsub('(%w+)', '<%1>')", "('hello world'):gsub('%w+', '%0 %0', 1)",
        "('hello world'):gsub('(%w+) (%w+)', '%2 %1')", "('abc'):gsub('%w', '%%')", "('abc'):gsub('%w', '%')",
        "('abc'):gsub('%w', '%x')", "('abc'):gsub('%w', '%2')", "('abc'):gsub('(%w)', '%2')",
        "('abc'):gsub('%w', '%1')", "('abc'):gsub('()', '%1')", "('abc'):gsub('(b)()', '%2%1')",
        "('abc'):gsub('b', 7)", "('abc'):gsub('b', 1.5)", "('a1'):gsub('%d', '\\0%0\\0')",
        "('$name is $age'):gsub('%$(%w+)', {name = 'Ann', age = 7})", "('$x'):gsub('%$(%w+)', {})",
        "('$x'):gsub('%$(%w+)', {x = false})", "('$x'):gsub('%$(%w+)', {x = {}})", "('ab'):gsub('.', {a = 1})",
        "('abc'):gsub('%w', function(c) return c:upper() .. '.' end)", "('abc'):gsub('%w', function() end)",
        "('abc'):gsub('%w', function() return false end)", "('abc'):gsub('%w', function() return true end)",
        "('abc'):gsub('(%w)(%w)', function(a, b) return b .. a end)", "('abc'):gsub('()', function(p) return p end)",
        "('abc'):gsub('b', function() error('mine') end)", "('abc'):gsub('b', true)", "('abc'):gsub('b')",
        "('abc'):gsub('^.', 'X')", "('abc'):gsub('^x', 'X')", "('abc'):gsub('^', '>')", "('abc'):gsub('$', '<')",
        "('abc'):gsub('^$', '!')", "(''):gsub('^$', '!')", "(''):gsub('', 'x')", "('abc'):gsub('(', 'x')",
        "('abc'):gsub('[a', 'x')", "('abc'):gsub('x', '%9')", "('abc'):gsub('.', {['a'] = 'A'}, 1)",
        // malformed patterns reached late or never
        "('b'):find('a%')", "('a'):find('a%')", "('b'):find('a[')", "('a'):match('(a')", "('a'):find('(a')",
        "('b'):match('(b')", "('a'):match('a)')", "('a'):match('%b')", "('a'):match('%f')", "('a'):match('%1')",
        "('aa'):match('(a)%1')", "('aa'):match('(a%1)')", "('ab'):match('()%1')", "('x'):find('%g%', 2)",
        // depth and captures
        "string.find(string.rep('a', 300), string.rep('a?', 300))",
        "string.find(string.rep('a', 199), string.rep('a?', 199))",
        "string.find(string.rep('a', 200), string.rep('a?', 200))",
        "string.find(string.rep('a', 201), string.rep('a?', 201))",
        "string.match(string.rep('a', 40), string.rep('(a)', 32))",
        "string.match(string.rep('a', 40), string.rep('(a)', 33))", "string.match('a', string.rep('(', 33))",
        "string.match(string.rep('a', 100), string.rep('a*', 100))",
        "string.match(string.rep('a', 300), string.rep('a*', 300))", "string.match('x', string.rep('(', 30))",
        "select('#', string.match(string.rep('a', 40), string.rep('(a)', 32)))",
        "string.find(string.rep('x', 1000), '.-y')", "string.gsub(string.rep('ab', 500), '%f[a]', '|')",
        "string.match(string.rep('(', 300) .. string.rep(')', 300), '%b()')",
    };
    // One pair of states serves the whole table, so a case that changed a global would change it
    // for the cases after it.
    State real(false), ours(true);
    for (const char *code : cases)
        EXPECT_EQ(ours.run(code), real.run(code)) << code;
}

// Method calls look functions up through the string metatable, so the replacements must be reached
// from there as well as from the global string table.
TEST(PatternFunctions, AreTheStringsMethods)
{
    State ours(true);
    // Captures stay strings even when they look like numbers, hence string:12 and not number:12.
    EXPECT_EQ(ours.run("('12:30'):match('^(%d+):(%d+)$')"), "boolean:true,string:12,string:30");
    EXPECT_EQ(ours.run("string.find == ('').find and string.gsub == ('').gsub"), "boolean:true,boolean:true");
}

// A bomb ends with the budget's error; ordinary matching costs a few instructions.
TEST(PatternFunctions, CountTheirStepsAgainstTheBudget)
{
    // A row with mostSpent at 0 must run out of budget; any other value is an upper bound on the
    // cost, not the exact cost.
    struct Row {
        const char *code;
        long mostSpent;  // instructions, where it ends within the budget
    };
    // The failing rows would do far more work than 10000 instructions allow. For '%b()' on 50000
    // opening brackets, each start scans to the end without closing, about 1.25 billion steps in
    // all.
    const Row rows[] = {
        {"('12:30'):match('^(%d+):(%d+)$')", 3},
        {"('hello world'):find('wor', 1, true)", 1},
        {"('set 3 on'):find('^set (%d+) (%a+)$')", 4},
        {"('a,b,c'):gsub(',', ';')", 3},
        {"collect(('a b c'):gmatch('%a'))", 4},
        {"string.find(string.rep('a', 100000), '.-.-.-.-b')", 0},
        {"string.match(string.rep('a', 100000), ('.-b'):rep(3))", 0},
        {"collect(string.gmatch(string.rep('a', 100000), '.-.-b'))", 0},
        {"string.gsub(string.rep('a', 100000), '.-.-b', '')", 0},
        {"string.gsub(string.rep('a', 100000), 'a', function() return 'b' end)", 0},
        {"string.match(string.rep('(', 50000), '%b()')", 0},
        {"string.find(string.rep('ab', 50000), '(.-)%1%1x')", 0},
        // Long sets and replacements are read at every position.
        {"string.find(string.rep('a', 1000), '[' .. string.rep('b', 100000) .. ']')", 0},
        {"string.find(string.rep('a', 1000), '[' .. string.rep('a', 100000) .. ']*x')", 0},
        {"string.gsub(string.rep('a', 1000), '', string.rep('%0', 100000))", 0},
        {"string.gsub(string.rep('a', 1000), 'x*', string.rep('%0', 100000))", 0},
    };
    for (const Row &row : rows) {
        // Fresh for each row, as an earlier row may have used it up. Declared before the State so
        // that it outlives the functions that charge it.
        Budget budget(10000);
        State ours(true, &budget);
        const std::string result = ours.run(row.code);
        if (row.mostSpent == 0) {
            const std::string error = "budget exceeded";
            // 21 is the length of "boolean:false,string:", so this checks that the call failed
            // with a text message.
            EXPECT_EQ(result.compare(0, 21, "boolean:false,string:"), 0) << row.code << ": " << result;
            // Only the end is compared, because luaL_error can put a position before the message.
            // The min keeps the start from wrapping below zero when the result is shorter than the
            // 15 characters looked for.
            EXPECT_EQ(result.substr(result.size() - std::min(result.size(), error.size())), error) << row.code;
        } else {
            EXPECT_EQ(result.compare(0, 12, "boolean:true"), 0) << row.code << ": " << result;
            EXPECT_LE(budget.spent, row.mostSpent) << row.code;
            // Even the cheapest call must cost something, or a loop of such calls would use no
            // budget for its matching.
            EXPECT_GE(budget.spent, 1) << row.code;
        }
    }
}

} // namespace
