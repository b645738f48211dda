/*
 * Takes one byte from transmit() through write() and the kernel's output queue to the estimated
 * end of its frame. Nothing runs in the background: a refused write is retried, and the queue
 * looked at again, when empty() is called. unsent_ and draining_ mark the first two stages, and
 * lineEnd_ times the last.
 */
#include "transmitter.h"

#include <algorithm>
#include <cerrno>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vantro::tty {

void TtyTransmitter::reset(int fd)
{
    fd_ = fd;
    unsent_ = draining_ = false;
    lineEnd_ = 0;
}

void TtyTransmitter::transmit(uint8_t value)
{
    if (loss_.lost())
        return;
    if (unsent_)
        return;
    unsent_ = true;
    unsentByte_ = value;
    tryWrite();
}

void TtyTransmitter::clear()
{
    if (tcflush(fd_, TCOFLUSH) != 0)
        loss_.byErrno(errno);
    unsent_ = false;
}

void TtyTransmitter::tryWrite()
{
    if (!unsent_ || loss_.lost())
        return;
    for (;;) {
        const ssize_t w = write(fd_, &unsentByte_, 1);
        if (w == 1) {
            // Cleared before empty() is called below; still set, it would make empty() come back
            // here and write the byte again.
            unsent_ = false;
            draining_ = true;
            lastByte_ = unsentByte_;
            // The byte's frame starts once write() has handed it on, not before.
            empty(monotonicNow());
            return;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            loss_.byErrno(errno);
        // A byte refused with EAGAIN stays in unsentByte_ for the next empty() to try.
        return;
    }
}

bool TtyTransmitter::empty(Nanos now)
{
    if (unsent_)
        tryWrite();
    if (unsent_ || loss_.lost())
        return false;
    if (draining_) {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
            loss_.byErrno(errno);
            if (loss_.lost())
                return false;
            // An error that did not lose the line counts as a drained queue.
            queued = 0;
        }
        if (queued > 0)
            return false;
        draining_ = false;
        // Seen out of the kernel's queue now, at the latest: on the wire for its frame time.
        now = std::max(now, monotonicNow());
        // With a byte time of 4 ms and the queue first seen empty at 10 ms, lineEnd_ is 14 ms and
        // a call at 12 ms still returns false.
        lineEnd_ = now + model_.byteTime();
        model_.pcByte(lastByte_, lineEnd_);
    }
    return now >= lineEnd_;
}

} // namespace vantro::tty
