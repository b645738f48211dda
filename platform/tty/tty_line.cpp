/*
 * Joins the port accesses to the register core, and the core's callbacks to the parts that drive
 * the tty. in() and out() take the lock, turn the port into a register offset and call regs_,
 * which calls back into the overrides with the lock still held, so an override must not lock
 * mutex_ itself. An fd_ of -1 means that no line is mapped.
 */
#include "tty_line.h"

#include "line_close.h"
#include "line_open.h"
#include "notice.h"

#include <vantro_uart16550.h>

#include <cerrno>

namespace vantro::tty {

using namespace vantro::uart;

void TtyLine::setPath(const char *path)
{
    std::lock_guard<std::mutex> guard(mutex_);
    nextPath_ = path;
}

// Needs fd_ and path_ set first, as the parts are handed them here.
void TtyLine::resetRegisters()
{
    regs_.reset(0, 0x03, 0);
    settings_.reset(fd_, path_);
    receiver_.reset(fd_);
    transmitter_.reset(fd_);
    status_.reset(fd_);
    loss_.reset(path_);
}

int TtyLine::map(uint64_t base, size_t, uintptr_t *handle)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ >= 0) {
        refuse(nextPath_ + ": line in use by this process (" + path_ + " is open)");
        return EBUSY;
    }
    path_ = nextPath_;
    // Opened into a local, so a failed open leaves fd_ at -1 and a later map() can try again.
    int fd = -1;
    if (int error = openLine(path_, handshake_, &fd, &saved_); error != 0)
        return error;
    fd_ = fd;
    resetRegisters();
    base_ = static_cast<uintptr_t>(base);
    *handle = base_;
    say(handshake_.openText(path_));
    return 0;
}

int TtyLine::unmap(uintptr_t handle, size_t)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ < 0 || handle != base_)
        return EINVAL;
    closeLine(fd_, saved_, transmitter_, loss_, handshake_.model().byteTime());
    fd_ = -1;
    return 0;
}

uint8_t TtyLine::in(uintptr_t port)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The subtraction is unsigned, so a port below the base wraps to a huge offset and the one
    // comparison with kScr rejects both sides: base 0x3F8 and port 0x3F7 give the largest 64-bit
    // value.
    const uint64_t offset = static_cast<uint64_t>(port) - base_;
    if (fd_ < 0 || offset > kScr)
        return 0xFF;
    return regs_.read(static_cast<unsigned>(offset), monotonicNow());
}

void TtyLine::out(uintptr_t port, uint8_t value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t offset = static_cast<uint64_t>(port) - base_;
    if (fd_ < 0 || offset > kScr)
        return;
    regs_.write(static_cast<unsigned>(offset), value, monotonicNow());
}

void TtyLine::fifoControlWritten(uint8_t value, bool)
{
    if (value & kFcrClearRx)
        receiver_.clear();
    if (value & kFcrClearTx)
        transmitter_.clear();
}

void TtyLine::lineControlWritten(uint8_t previous)
{
    const uint8_t lcr = regs_.lineControl();
    // The exclusive or picks out a changed break bit: going from 0x03 to 0x43 leaves 0x40 and
    // starts the break, while rewriting 0x43 makes no call.
    if (((lcr ^ previous) & kLcrBreak) != 0 && !loss_.lost())
        status_.setBreak(lcr & kLcrBreak);
    // While the divisor latch is open its two halves may not match yet, so speed and format wait
    // for the write that closes it.
    if (!regs_.dlab() && !loss_.lost())
        settings_.apply(regs_.divisor(), regs_.frameFormat());
}

void TtyLine::modemControlWritten(uint8_t, Nanos)
{
    if (!loss_.lost())
        status_.setModemLines(regs_.modemControl());
}

} // namespace vantro::tty
