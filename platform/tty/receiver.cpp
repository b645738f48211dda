/*
 * Reads the tty into rx_, turning the kernel's in-band error marks back into bytes with 16550 line
 * status bits. refill() reads and parse() decodes, with mark_ carrying a half-seen mark over to
 * the next read. Overruns belong to no single byte, so they wait in lsrPending_ until
 * takePending() collects them.
 */
#include "receiver.h"

#include <vantro_uart16550.h>

#include <algorithm>
#include <cerrno>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vantro::tty {

using namespace vantro::uart;

void TtyReceiver::reset(int fd)
{
    fd_ = fd;
    // This first snapshot keeps errors counted before the open from being reported; where the
    // request fails, the counters stay unused.
    counters_ = ioctl(fd_, TIOCGICOUNT, &icount_) == 0;
    rx_.reset();
    mark_ = Mark::None;
    lsrPending_ = 0;
}

uint8_t TtyReceiver::takePending()
{
    const uint8_t v = lsrPending_;
    lsrPending_ = 0;
    return v;
}

void TtyReceiver::clear()
{
    if (tcflush(fd_, TCIFLUSH) != 0)
        loss_.byErrno(errno);
    rx_.clear();
    // The rest of a half-read mark may just have been flushed; kept, the state would misread the
    // next byte.
    mark_ = Mark::None;
}

void TtyReceiver::pollErrorCounters(bool marked, uint8_t *markErrors)
{
    if (!counters_)
        return;
    struct serial_icounter_struct now {};
    if (ioctl(fd_, TIOCGICOUNT, &now) != 0)
        return;
    if (now.overrun + now.buf_overrun != icount_.overrun + icount_.buf_overrun)
        lsrPending_ |= kLsrOverrun;
    // A break wins over parity, and parity needs an unchanged framing count; otherwise the
    // caller's framing error stands.
    if (marked && markErrors != nullptr) {
        if (now.brk != icount_.brk)
            *markErrors = kLsrBreak;
        else if (now.parity != icount_.parity && now.frame == icount_.frame)
            *markErrors = kLsrParity;
    }
    icount_ = now;
}

void TtyReceiver::parse(const uint8_t *bytes, size_t n, Nanos now)
{
    // For example, 41 FF 00 42 FF FF pushes 41 clean, 42 with an error and FF clean.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        switch (mark_) {
        case Mark::None:
            if (b == 0xFF) {
                mark_ = Mark::Escape;
                continue;
            }
            rx_.push(b, 0);
            break;
        case Mark::Escape:
            if (b == 0x00) {
                mark_ = Mark::Error;
                continue;
            }
            mark_ = Mark::None;
            rx_.push(b, 0);  // 0xFF 0xFF: a 0xFF received
            break;
        case Mark::Error: {
            mark_ = Mark::None;
            // The kernel marks framing and parity errors alike; its counters tell them apart.
            uint8_t errors = kLsrFraming;
            pollErrorCounters(true, &errors);
            // A break is received as a zero byte, so another value cannot be one, even if the
            // break count moved.
            if (errors == kLsrBreak && b != 0)
                errors = kLsrFraming;
            rx_.push(b, errors);
            break;
        }
        }
        // Reached once per decoded byte: the continue statements above skip it for the leading
        // bytes of a mark.
        model_.answerByte(now);
    }
}

void TtyReceiver::refill(Nanos now)
{
    if (fd_ < 0 || loss_.lost())
        return;
    bool got = false;
    while (rx_.size() < kReadAhead) {
        uint8_t buf[kReadAhead];
        // The loop condition keeps the requested size above zero, so a result of 0 can only mean a
        // hang-up.
        const ssize_t r = read(fd_, buf, kReadAhead - rx_.size());
        if (r > 0) {
            // The bytes are here no sooner than read() returned them.
            parse(buf, static_cast<size_t>(r), std::max(now, monotonicNow()));
            got = true;
            continue;
        }
        if (r == 0) {
            loss_.lose("hang-up");
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            loss_.byErrno(errno);
        break;
    }
    if (got)
        pollErrorCounters(false, nullptr);
}

} // namespace vantro::tty
