/*
 * Writes notices to standard error, flushed at once; refuse() also stores the text, without the
 * prefix.
 */
#include "notice.h"

#include "device_private.h"

#include <cstdio>

namespace vantro::tty {

void say(const std::string &text)
{
    std::fprintf(stderr, "vantro tty: %s\n", text.c_str());
    std::fflush(stderr);
}

void refuse(const std::string &text)
{
    say(text);
    vantro_platform_note_reason(text.c_str());
}

} // namespace vantro::tty
