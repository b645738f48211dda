// A line closed for the device: once the last byte is on the wire (for a bounded time), with
// its settings as they were before (restored earlier, the last bits would go out at the old
// speed; a lost line has none left), and the exclusive mode released, which outlives the
// descriptor.
#pragma once

#include "line_loss.h"
#include "transmitter.h"

#include <termios.h>

namespace vantro::tty {

// byteTime: one frame's time on the line as it is set.
void closeLine(int fd, const struct termios &saved, TtyTransmitter &transmitter, LineLoss &loss,
               Nanos byteTime);

} // namespace vantro::tty
