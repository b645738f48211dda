// What the tty device says on standard error, one "vantro tty: " line each.
#pragma once

#include <string>

namespace vantro::tty {

void say(const std::string &text);
// A fault of the line, also kept as the device's reason.
void refuse(const std::string &text);

} // namespace vantro::tty
