/*
 * Escapes a text byte by byte into a single line, testing the length before each byte so that the
 * cut does not fall inside an escape.
 */
#include "automation/log_text.h"

#include <cstdio>

namespace vantrod::automation {

std::string logText(std::string_view text, size_t max)
{
    std::string line;
    for (const char ch : text) {
        // An escape adds four bytes at once, so the line can pass max by up to three.
        if (line.size() >= max)
            return line + " ...";
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            line += hex;
        } else {
            line += ch;
        }
    }
    return line;
}

} // namespace vantrod::automation
