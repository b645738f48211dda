/*
 * Formats engine codes as text in fixed stack buffers, returned as strings.
 */
#include "line/error_text.h"

#include <vantro.h>

#include <cstdio>

namespace vantrod {

std::string codeText(unsigned int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

std::string errorText(unsigned int code)
{
    if (code == 0)
        return "";
    char text[128];
    // A failed lookup gives "", the same as code 0.
    return getErrorText(code, text, sizeof text) == 1 ? text : "";
}

} // namespace vantrod
