// Which process holds a serial line (for the tty device's "line in use" and vantroports).
#ifndef VANTRO_LINE_HOLDER_H
#define VANTRO_LINE_HOLDER_H

#include <string>

#include <sys/stat.h>

namespace vantro {

// The process holding an advisory lock on the node st describes, else one (not `skip`) that
// has it open; 0 when none is found (other users' processes may be hidden).
long lineHolder(const struct stat &st, long skip);
// The process's command name, "" when unknown.
std::string processName(long pid);

} // namespace vantro

#endif
