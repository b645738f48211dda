// A line opened for the device: exclusive (a lock, and the exclusive mode for other users;
// root ignores the mode, not the lock), raw 8-bit with the bytes the kernel finds bad marked
// (PARMRK), hardware flow control where the handshake is the line's.
#pragma once

#include "handshake.h"

#include <string>

#include <termios.h>

namespace vantro::tty {

// 0 with *fd open and *saved the line's settings as they were; or an errno, said and kept as
// the reason, with nothing left open.
int openLine(const std::string &path, TtyHandshake &handshake, int *fd, struct termios *saved);

} // namespace vantro::tty
