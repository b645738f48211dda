// Reading a bounded unsigned number from an option, a setting or a control command's word.
#ifndef VANTRO_BOUNDED_NUMBER_H
#define VANTRO_BOUNDED_NUMBER_H

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vantro {

// text as a number from low to high in base 10 or 16: digits of the base only (no sign, no
// blank, no prefix, nothing after them). On success sets out and returns true; otherwise
// leaves out as it was.
inline bool readBounded(const char *text, unsigned long low, unsigned long high, unsigned long &out,
                        int base = 10)
{
    if (text == nullptr || *text == '\0')
        return false;
    for (const char *c = text; *c != '\0'; ++c) {
        const bool digit = *c >= '0' && *c <= '9';
        const bool hexLetter = (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F');
        if (!digit && !(base == 16 && hexLetter))
            return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, base);
    if (errno != 0 || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

inline bool readBounded(const std::string &text, unsigned long low, unsigned long high,
                        unsigned long &out, int base = 10)
{
    return readBounded(text.c_str(), low, high, out, base);
}

} // namespace vantro

#endif
