/*
 * Matches by recursive backtracking. search tries one start after another; match walks the pattern
 * in a loop and calls itself where it may have to come back and try otherwise, at captures,
 * repetitions and optional items. Running out of steps or meeting a malformed pattern throws a
 * Stop from any depth, which search turns into its status. allow must come before search, because
 * the count of steps starts at 0. After a match the range and the captures stay in the object
 * until the next search.
 */
#include "automation/pattern_matcher.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vantrod::automation {

PatternMatcher::PatternMatcher(const char *subject, size_t subjectLength, const char *pattern, size_t patternLength,
                               bool anchorable)
    : subject_(subject), subjectEnd_(subject + subjectLength), pattern_(pattern), patternEnd_(pattern + patternLength)
{
    // From here on only anchored_ tells of the '^'; the matching itself does not see it.
    if (anchorable && patternLength > 0 && pattern[0] == '^') {
        anchored_ = true;
        ++pattern_;
    }
}

void PatternMatcher::allow(long steps)
{
    allowed_ = steps_ = steps;
}

// With 3 steps allowed the fourth call throws. The count goes back to 0 so that used() reports the
// allowance and no more.
void PatternMatcher::step()
{
    if (--steps_ < 0) {
        steps_ = 0;
        throw Stop{Status::OutOfSteps};
    }
}

// Charges for pattern text read: nothing for under 8 bytes, 10 steps for 80.
void PatternMatcher::scan(const char *from, const char *to)
{
    // A byte of a set or a class is a small part of a step; a long set is many.
    steps_ -= (to - from) / 8;
    if (steps_ < 0) {
        steps_ = 0;
        throw Stop{Status::OutOfSteps};
    }
}

void PatternMatcher::malformed(const char *message)
{
    std::snprintf(error_, sizeof error_, "%s", message);
    throw Stop{Status::Malformed};
}

PatternMatcher::Status PatternMatcher::search(size_t from, size_t lastEnd)
{
    const size_t length = static_cast<size_t>(subjectEnd_ - subject_);
    try {
        // The end of the subject is a start too, for patterns that match the empty string.
        for (size_t at = from; at <= length; ++at) {
            // A match refused for lastEnd leaves its captures counted, and a Stop leaves depth_
            // lowered, so both are set anew for each attempt.
            level_ = 0;
            depth_ = kMaxDepth;
            const char *e = match(subject_ + at, pattern_);
            if (e != nullptr && static_cast<size_t>(e - subject_) != lastEnd) {
                start_ = at;
                end_ = static_cast<size_t>(e - subject_);
                return Status::Matched;
            }
            if (anchored_)
                break;
        }
    } catch (const Stop &stop) {
        return stop.status;
    }
    return Status::NoMatch;
}

// Past the single-character class that starts at p.
const char *PatternMatcher::classEnd(const char *p)
{
    const char *start = p;
    const char c = *p++;
    if (c == '%') {
        if (p == patternEnd_)
            malformed("malformed pattern (ends with '%')");
        return p + 1;
    }
    if (c == '[') {
        if (p < patternEnd_ && *p == '^')
            ++p;
        // The first character is the set's own, even a ']'.
        do {
            if (p == patternEnd_)
                malformed("malformed pattern (missing ']')");
            // An escaped character cannot close the set: in "[%]]" the second ']' does. At the
            // pattern's end the loop goes round once more, into the error above.
            if (*p++ == '%' && p < patternEnd_)
                ++p;
        } while (p == patternEnd_ || *p != ']');
        scan(start, p);
        return p + 1;
    }
    return p;
}

bool PatternMatcher::inClass(unsigned char c, unsigned char cl)
{
    bool in;
    switch (std::tolower(cl)) {
    case 'a': in = std::isalpha(c) != 0; break;
    case 'c': in = std::iscntrl(c) != 0; break;
    case 'd': in = std::isdigit(c) != 0; break;
    case 'g': in = std::isgraph(c) != 0; break;
    case 'l': in = std::islower(c) != 0; break;
    case 'p': in = std::ispunct(c) != 0; break;
    case 's': in = std::isspace(c) != 0; break;
    case 'u': in = std::isupper(c) != 0; break;
    case 'w': in = std::isalnum(c) != 0; break;
    case 'x': in = std::isxdigit(c) != 0; break;
    case 'z': in = c == '\0'; break;  // kept by Lua for old scripts
    default: return cl == c;  // an escaped character stands for itself
    }
    // An upper-case letter negates its class: %D takes what %d does not. Characters that name no
    // class have returned above, before this.
    return std::isupper(cl) ? !in : in;
}

// p at the set's '[', close at its ']'.
bool PatternMatcher::inSet(unsigned char c, const char *p, const char *close)
{
    scan(p, close);
    // wanted is the answer for a byte the set lists. For "[^0-9]" it is false, so 'x', which is
    // not listed, gets !wanted, which is true.
    bool wanted = true;
    if (p[1] == '^') {
        wanted = false;
        ++p;
    }
    while (++p < close) {
        if (*p == '%') {
            ++p;
            if (inClass(c, static_cast<unsigned char>(*p)))
                return wanted;
        } else if (p[1] == '-' && p + 2 < close) {
            // Steps to the range's upper end; the loop then goes on after it. In "[a-]" nothing
            // but close follows the '-', so it is no range and both characters stand for
            // themselves.
            p += 2;
            if (static_cast<unsigned char>(p[-2]) <= c && c <= static_cast<unsigned char>(*p))
                return wanted;
        } else if (static_cast<unsigned char>(*p) == c) {
            return wanted;
        }
    }
    return !wanted;
}

// Whether the one byte at s fits the item p..ep. False at the subject's end, which is what stops
// the repetitions there. Only a set needs ep, whose ']' is at ep - 1.
bool PatternMatcher::single(const char *s, const char *p, const char *ep)
{
    if (s >= subjectEnd_)
        return false;
    const auto c = static_cast<unsigned char>(*s);
    switch (*p) {
    case '.': return true;
    case '%': return inClass(c, static_cast<unsigned char>(p[1]));
    case '[': return inSet(c, p, ep - 1);
    default: return static_cast<unsigned char>(*p) == c;
    }
}

// p is at the two characters after "%b". On "(a(b)c)" with "()" the depth goes 1, 2, 1, 0 and the
// result is past the last ')'.
const char *PatternMatcher::balance(const char *s, const char *p)
{
    if (patternEnd_ - p < 2)
        malformed("malformed pattern (missing arguments to '%b')");
    if (s >= subjectEnd_ || *s != p[0])
        return nullptr;
    const char open = p[0], close = p[1];
    int depth = 1;
    while (++s < subjectEnd_) {
        step();
        // close is tested before open, so that with two equal characters, as in "%b||", the second
        // one ends the match.
        if (*s == close) {
            if (--depth == 0)
                return s + 1;
        } else if (*s == open) {
            ++depth;
        }
    }
    return nullptr;
}

const char *PatternMatcher::backReference(const char *s, unsigned char digit)
{
    const int i = digit - '1';
    // "%0", a capture not yet begun and one still open have no text to compare with.
    if (i < 0 || i >= level_ || capture_[i].length == kOpen) {
        std::snprintf(error_, sizeof error_, "invalid capture index %%%d", i + 1);
        throw Stop{Status::Malformed};
    }
    const ptrdiff_t length = capture_[i].length;
    // A position capture has no text, and matches nothing.
    if (length < 0 || subjectEnd_ - s < length)
        return nullptr;
    // Not checked here: should the count fall below 0, the next step() or scan() throws.
    steps_ -= length / 16;  // a comparison of memory, not a step a byte
    if (std::memcmp(subject_ + capture_[i].start, s, static_cast<size_t>(length)) != 0)
        return nullptr;
    return s + length;
}

// Records the capture and matches the whole rest of the pattern inside this call. If that fails
// the capture is taken off again, so the caller can try another way with the captures it had.
const char *PatternMatcher::openCapture(const char *s, const char *p, ptrdiff_t length)
{
    if (level_ >= kMaxCaptures)
        malformed("too many captures");
    capture_[level_] = Capture{static_cast<size_t>(s - subject_), length};
    ++level_;
    const char *e = match(s, p);
    if (e == nullptr)
        --level_;
    return e;
}

const char *PatternMatcher::closeCapture(const char *s, const char *p)
{
    // Finds the innermost open capture: in "((a)b)" the first ')' closes capture 1, the second
    // skips it and closes 0.
    int i = level_ - 1;
    while (i >= 0 && capture_[i].length != kOpen)
        --i;
    if (i < 0)
        malformed("invalid pattern capture");
    capture_[i].length = (s - subject_) - static_cast<ptrdiff_t>(capture_[i].start);
    const char *e = match(s, p);
    // Open again, so that an earlier repetition can give up a character and close it elsewhere.
    if (e == nullptr)
        capture_[i].length = kOpen;
    return e;
}

// As many as match, then fewer until the rest matches.
const char *PatternMatcher::greedy(const char *s, const char *p, const char *ep)
{
    ptrdiff_t n = 0;
    while (single(s + n, p, ep)) {
        step();
        ++n;
    }
    // ep + 1 is past the suffix. For "a*ab" on "aab", n is 2 and the rest fails at 'b'; with n at
    // 1 it matches.
    for (; n >= 0; --n)
        if (const char *e = match(s + n, ep + 1))
            return e;
    return nullptr;
}

// As few as let the rest match.
const char *PatternMatcher::lazy(const char *s, const char *p, const char *ep)
{
    // No step() of its own: each round calls match, which counts one.
    for (;;) {
        if (const char *e = match(s, ep + 1))
            return e;
        if (!single(s, p, ep))
            return nullptr;
        ++s;
    }
}

// The end of the match of p..patternEnd_ at s, or nullptr.
const char *PatternMatcher::match(const char *s, const char *p)
{
    // The nested call past kMaxDepth fails here, which bounds the C stack. Every level must be
    // given back at the end, so the loop below is left by break and not by return.
    if (depth_-- == 0)
        malformed("pattern too complex");
    const char *result = nullptr;
    for (;;) {
        step();
        if (p == patternEnd_) {
            result = s;
            break;
        }
        // The recursion matches everything after the parenthesis, so its result is final for this
        // call.
        if (*p == '(') {
            if (p + 1 < patternEnd_ && p[1] == ')')
                result = openCapture(s, p + 2, kPosition);
            else
                result = openCapture(s, p + 1, kOpen);
            break;
        }
        if (*p == ')') {
            result = closeCapture(s, p + 1);
            break;
        }
        // Only as the last character is '$' an anchor; elsewhere it goes on to be matched as
        // itself.
        if (*p == '$' && p + 1 == patternEnd_) {
            result = s == subjectEnd_ ? s : nullptr;
            break;
        }
        if (*p == '%' && p + 1 < patternEnd_) {
            const char kind = p[1];
            if (kind == 'b') {
                s = balance(s, p + 2);
                if (s == nullptr)
                    break;
                // Past '%', 'b' and the two characters.
                p += 4;
                continue;
            }
            if (kind == 'f') {
                p += 2;
                if (p == patternEnd_ || *p != '[')
                    malformed("missing '[' after '%f' in pattern");
                const char *ep = classEnd(p);
                // Both ends of the subject count as '\0', so "%f[%w]" holds before a word that
                // begins the subject. s does not move: a frontier takes no characters.
                const auto before = static_cast<unsigned char>(s == subject_ ? '\0' : s[-1]);
                const auto here = static_cast<unsigned char>(s < subjectEnd_ ? *s : '\0');
                if (inSet(before, p, ep - 1) || !inSet(here, p, ep - 1))
                    break;
                p = ep;
                continue;
            }
            if (std::isdigit(static_cast<unsigned char>(kind))) {
                s = backReference(s, static_cast<unsigned char>(kind));
                if (s == nullptr)
                    break;
                p += 2;
                continue;
            }
        }
        const char *ep = classEnd(p);
        const char suffix = ep < patternEnd_ ? *ep : '\0';
        // An item that does not fit here is no failure if its suffix allows none of it; with '+'
        // or no suffix it is.
        if (!single(s, p, ep)) {
            if (suffix == '*' || suffix == '?' || suffix == '-') {
                p = ep + 1;  // none of it
                continue;
            }
            break;
        }
        if (suffix == '*' || suffix == '+') {
            // single has just accepted the byte at s, so '+' has its one and counts the others
            // from s + 1.
            result = greedy(suffix == '*' ? s : s + 1, p, ep);
            break;
        }
        if (suffix == '-') {
            result = lazy(s, p, ep);
            break;
        }
        if (suffix == '?') {
            // Tried with the item first; if the rest then fails, the loop goes on from the same s
            // without it.
            result = match(s + 1, ep + 1);
            if (result != nullptr)
                break;
            p = ep + 1;
            continue;
        }
        // Items without a suffix are taken in the loop, so a long literal pattern uses up no
        // depth.
        ++s;
        p = ep;
    }
    ++depth_;
    return result;
}

} // namespace vantrod::automation
