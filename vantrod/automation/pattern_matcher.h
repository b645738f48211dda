// Lua's pattern language over one subject, with every step counted: a search that
// would take more steps than it is allowed stops and says so, however the pattern
// backtracks. Pure: no Lua state, no allocation, trivially destructible (the Lua
// bindings keep one on a C stack frame a Lua error may jump over).
#ifndef VANTROD_AUTOMATION_PATTERN_MATCHER_H
#define VANTROD_AUTOMATION_PATTERN_MATCHER_H

#include <cstddef>

namespace vantrod::automation {

class PatternMatcher {
public:
    static constexpr int kMaxCaptures = 32;
    // Nested matches one attempt may hold (quantified items, captures).
    static constexpr int kMaxDepth = 200;
    static constexpr size_t kNone = static_cast<size_t>(-1);
    // A capture's length while it is open, and the length of a position capture.
    static constexpr ptrdiff_t kOpen = -1;
    static constexpr ptrdiff_t kPosition = -2;

    enum class Status { Matched, NoMatch, Malformed, OutOfSteps };
    struct Capture {
        size_t start;
        ptrdiff_t length;
    };

    // anchorable: a '^' at the pattern's start anchors it (find, match, gsub) rather
    // than being a character (gmatch). Both texts stay the caller's.
    PatternMatcher(const char *subject, size_t subjectLength, const char *pattern, size_t patternLength,
                   bool anchorable);

    // The steps the searches may take from now on, and the steps they took since.
    void allow(long steps);
    long used() const { return allowed_ - steps_; }

    // The first match at from or after it (only at from where anchored) that does not
    // end at lastEnd (kNone: any). Malformed: error() tells why, in Lua's words.
    Status search(size_t from, size_t lastEnd = kNone);

    bool anchored() const { return anchored_; }
    size_t start() const { return start_; }
    size_t end() const { return end_; }
    int captures() const { return level_; }
    const Capture &capture(int i) const { return capture_[i]; }
    const char *error() const { return error_; }

private:
    struct Stop {
        Status status;
    };

    const char *match(const char *s, const char *p);
    const char *classEnd(const char *p);
    bool single(const char *s, const char *p, const char *ep);
    static bool inClass(unsigned char c, unsigned char cl);
    bool inSet(unsigned char c, const char *p, const char *close);
    const char *balance(const char *s, const char *p);
    const char *backReference(const char *s, unsigned char digit);
    const char *openCapture(const char *s, const char *p, ptrdiff_t length);
    const char *closeCapture(const char *s, const char *p);
    const char *greedy(const char *s, const char *p, const char *ep);
    const char *lazy(const char *s, const char *p, const char *ep);
    void step();
    void scan(const char *from, const char *to);
    [[noreturn]] void malformed(const char *message);

    const char *subject_, *subjectEnd_;
    const char *pattern_, *patternEnd_;
    bool anchored_ = false;
    long allowed_ = 0, steps_ = 0;
    int depth_ = 0;
    int level_ = 0;
    Capture capture_[kMaxCaptures];
    size_t start_ = 0, end_ = 0;
    char error_[64] = "";
};

} // namespace vantrod::automation

#endif
