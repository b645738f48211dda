// Why a line could not be opened, with what the user can do about it.
#pragma once

#include <string>

#include <sys/stat.h>

namespace vantro::tty {

// open() failed with error: the ports found for a missing node, the group to join for a
// refused one.
std::string openErrorText(const std::string &path, int error);
// Another holds the line: the process that has it open where it can be found (st: the
// line's node, or null).
std::string inUseText(const std::string &path, const struct stat *st);

} // namespace vantro::tty
