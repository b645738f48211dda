/*
 * Turns a UART divisor and frame format into termios settings on the open line and gives the
 * resulting frame time to the handshake model. The pair in force is remembered, so asking for it
 * again costs no system call; reset() forgets it for a new descriptor. Failed calls go to the
 * shared LineLoss, which decides whether the line is gone.
 */
#include "line_settings.h"

#include "notice.h"

#include <vantro_uart16550.h>
#include <vantro_uart_bit_rate.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <termios.h>

namespace vantro::tty {

namespace {

struct SpeedEntry {
    unsigned divisor;
    unsigned baud;
    speed_t speed;
};

// The 16550's divisors (1.8432 MHz clock) of the speeds termios knows.
const SpeedEntry kSpeeds[] = {
    {2304, 50, B50},     {1536, 75, B75},     {1047, 110, B110},   {857, 134, B134},
    {768, 150, B150},    {576, 200, B200},    {384, 300, B300},    {192, 600, B600},
    {96, 1200, B1200},   {64, 1800, B1800},   {48, 2400, B2400},   {24, 4800, B4800},
    {12, 9600, B9600},   {6, 19200, B19200},  {3, 38400, B38400},  {2, 57600, B57600},
    {1, 115200, B115200},
};

// Exact match only: 12 gives 9600 baud, while 13 (about 8862 baud) gives null, not its neighbour.
// 0 also gives null, so it can stand for no speed applied yet.
const SpeedEntry *speedForDivisor(unsigned divisor)
{
    for (const SpeedEntry &e : kSpeeds) {
        if (e.divisor == divisor)
            return &e;
    }
    return nullptr;
}

} // namespace

void LineSettings::reset(int fd, const std::string &path)
{
    fd_ = fd;
    path_ = path;
    appliedDivisor_ = 0;
    appliedFormat_.reset();
    refusedDivisor_ = 0;
}

void LineSettings::apply(uint16_t divisor, const uart::FrameFormat &format)
{
    using uart::FrameFormat;
    // After reset() the empty appliedFormat_ equals no format, so the first call gets through
    // whatever its divisor.
    if (divisor == appliedDivisor_ && format == appliedFormat_)
        return;
    // Starts from the line's present settings, so the raw mode and flow control chosen at the open
    // are kept.
    struct termios tio;
    if (tcgetattr(fd_, &tio) != 0) {
        loss_.byErrno(errno);
        return;
    }
    const SpeedEntry *speed = speedForDivisor(divisor);
    if (speed == nullptr) {
        // One refused value is kept: 13, 13 gives one notice, but 13, 14, 13 gives three.
        if (divisor != refusedDivisor_) {
            char text[160];
            std::snprintf(text, sizeof text,
                          ": divisor %u (%.1f baud) gives no standard speed; the line keeps %u baud",
                          divisor, divisor == 0 ? 0.0 : static_cast<double>(uart::kClockBaud) / divisor,
                          speedForDivisor(appliedDivisor_) ? speedForDivisor(appliedDivisor_)->baud
                                                           : 2400u);
            say(path_ + text);
            refusedDivisor_ = divisor;
        }
    } else {
        cfsetispeed(&tio, speed->speed);
        cfsetospeed(&tio, speed->speed);
    }
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    // dataBits must be 5 to 8: 8 picks sizes[3], CS8.
    tio.c_cflag |= sizes[format.dataBits - 5];
    if (format.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    switch (format.parity) {
    case FrameFormat::Parity::None: break;
    case FrameFormat::Parity::Odd: tio.c_cflag |= PARENB | PARODD; break;
    case FrameFormat::Parity::Even: tio.c_cflag |= PARENB; break;
    // Stick parity: a 1 (mark) or a 0 (space) in every frame.
    case FrameFormat::Parity::Mark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case FrameFormat::Parity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
    }
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        loss_.byErrno(errno);
        if (!loss_.lost())
            say(path_ + ": cannot set speed and format: " + std::strerror(errno));
        return;
    }
    // With an unknown divisor only the format has changed: appliedDivisor_ keeps the old speed,
    // from which the baud below is taken.
    if (speed != nullptr)
        appliedDivisor_ = divisor;
    appliedFormat_ = format;
    const unsigned baud = speedForDivisor(appliedDivisor_) ? speedForDivisor(appliedDivisor_)->baud
                                                           : line::kBaud;
    // The frame at the tty's own speed (the termios table's baud, not the divisor's quotient).
    model_.setByteTime(format.frameTime(uart::BitRate::baud(baud)));
}

} // namespace vantro::tty
