#include "line_close.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <sys/ioctl.h>
#include <unistd.h>

namespace vantro::tty {

namespace {

// How long a close waits for the kernel to hand the last bytes on.
constexpr Nanos kDrainLimit = 500000000;
// A driver that does not report its transmitter is given this many bytes' line time to empty
// its FIFO at a close.
constexpr Nanos kDriverFifoBytes = 16;

// A byte the kernel never took is dropped; what it holds gets a bounded time to leave (with
// hardware flow control a held clear to send keeps it), then the driver's own drain of its
// FIFO, then the last frame's time on the wire.
void drainOutput(int fd, TtyTransmitter &transmitter, LineLoss &loss, Nanos byteTime)
{
    transmitter.dropUnsent();
    const Nanos deadline = monotonicNow() + kDrainLimit;
    while (!transmitter.empty(monotonicNow()) && !loss.lost() && transmitter.draining()) {
        if (monotonicNow() >= deadline) {
            tcflush(fd, TCOFLUSH);
            transmitter.stopDraining();
            break;
        }
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (loss.lost())
        return;
    // Then the driver's own FIFO, within the same deadline: where the driver reports its
    // transmitter (TIOCSERGETLSR) until that is empty, elsewhere for one FIFO's line time.
    // tcdrain would wait without bound while a held clear to send keeps the FIFO full.
    const Nanos fifoEnd = std::min(deadline, monotonicNow() + kDriverFifoBytes * byteTime);
    for (;;) {
        unsigned int lsr = 0;
        const bool reported = ioctl(fd, TIOCSERGETLSR, &lsr) == 0;
        if (reported && (lsr & TIOCSER_TEMT))
            break;
        if (!reported) {
            loss.byErrno(errno);  // a driver that does not know the request says so otherwise
            if (loss.lost())
                return;
        }
        const Nanos now = monotonicNow();
        if (now >= (reported ? deadline : fifoEnd)) {
            if (reported)
                tcflush(fd, TCOFLUSH);
            break;
        }
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    for (Nanos now = monotonicNow(); now < transmitter.lineEnd(); now = monotonicNow()) {
        const Nanos left = transmitter.lineEnd() - now;
        const struct timespec pause = {static_cast<time_t>(left / 1000000000),
                                       static_cast<long>(left % 1000000000)};
        nanosleep(&pause, nullptr);
    }
}

} // namespace

void closeLine(int fd, const struct termios &saved, TtyTransmitter &transmitter, LineLoss &loss,
               Nanos byteTime)
{
    if (!loss.lost()) {
        drainOutput(fd, transmitter, loss, byteTime);
        tcsetattr(fd, TCSANOW, &saved);
    }
    ioctl(fd, TIOCNXCL);
    close(fd);
}

} // namespace vantro::tty
