// A script's text as one line of the log: control characters escaped, cut at a length.
#ifndef VANTROD_AUTOMATION_LOG_TEXT_H
#define VANTROD_AUTOMATION_LOG_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrod::automation {

// "\x0a" for a newline and the like; past max bytes cut, with " ..." after.
std::string logText(std::string_view text, size_t max);

} // namespace vantrod::automation

#endif
