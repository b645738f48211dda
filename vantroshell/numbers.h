// Numbers as the shell reads them from words.
#ifndef VANTROSHELL_NUMBERS_H
#define VANTROSHELL_NUMBERS_H

#include <climits>
#include <cstdlib>

namespace vantroshell {

// Reads a number like atoi, saturating at the int range instead of overflowing.
inline int readNumber(const char *word)
{
    long value = std::strtol(word, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace vantroshell

#endif
