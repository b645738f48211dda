// The divisor latch and line control as the tty's speed and format (termios), set when they
// change; the handshake model times frames at the speed the tty has. A divisor with no
// standard speed is said once and the line keeps its speed.
#pragma once

#include "line_loss.h"

#include <vantro_handshake.h>
#include <vantro_uart_frame_format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vantro::tty {

class LineSettings {
public:
    LineSettings(LineLoss &loss, line::HandshakeModel &model) : loss_(loss), model_(model) {}

    // At an open of path (fd): nothing set yet.
    void reset(int fd, const std::string &path);
    void apply(uint16_t divisor, const uart::FrameFormat &format);

private:
    LineLoss &loss_;
    line::HandshakeModel &model_;
    int fd_ = -1;
    std::string path_;
    uint16_t appliedDivisor_ = 0;
    std::optional<uart::FrameFormat> appliedFormat_;
    uint16_t refusedDivisor_ = 0;
};

} // namespace vantro::tty
