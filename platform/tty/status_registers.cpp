/*
 * Puts together the line status and modem status at the moment they are read, from the receiver,
 * the transmitter, the handshake and the lost-line state, and passes modem control and break on to
 * the kernel. Failed ioctls go to the shared loss_, so a loss found in one call changes what the
 * next calls return.
 */
#include "status_registers.h"

#include <vantro_uart16550.h>

#include <cerrno>

#include <sys/ioctl.h>

namespace vantro::tty {

using namespace vantro::uart;

uint8_t StatusRegisters::lineStatus(bool fifoEnabled, Nanos now)
{
    uart::ReceiveQueue &rx = receiver_.queue();
    uint8_t v = receiver_.takePending();
    if (!rx.empty()) {
        v |= rx.showHead();
        // The FIFO error bit counts the head's errors until the head is read.
        if (fifoEnabled && (rx.headHasErrors() || rx.errorsBehindHead()))
            v |= kLsrFifoError;
    }
    if (transmitter_.empty(now))
        v |= kLsrThrEmpty | kLsrTxEmpty;
    // The queue is tested first, so bytes received before the loss are read out before the error
    // shows, and showOnce() does not spend its one showing on a read that still has data.
    if (rx.empty() && loss_.showOnce()) {
        // The engine's own line-error path ends the pump.
        v |= kLsrFraming;
    }
    return v;
}

uint8_t StatusRegisters::modemInputs(Nanos now)
{
    uint8_t inputs = 0;
    if (!loss_.lost() && handshake_.modemLines()) {
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) == 0) {
            inputs |= (lines & TIOCM_CTS) ? kMsrCts : 0;
            inputs |= (lines & TIOCM_DSR) ? kMsrDsr : 0;
            inputs |= (lines & TIOCM_RNG) ? kMsrRi : 0;
            inputs |= (lines & TIOCM_CAR) ? kMsrDcd : 0;
        } else {
            loss_.byErrno(errno);
        }
    }
    if (handshake_.synthesised()) {
        inputs &= static_cast<uint8_t>(~kMsrCts);
        // empty() has to run before idle(): it retries a refused write and notices a drained
        // kernel queue, while idle() only reports the flags it leaves.
        if (!loss_.lost() && transmitter_.empty(now) &&
            handshake_.synthesisedCts(transmitter_.idle(), now))
            inputs |= kMsrCts;
    } else if (!handshake_.lineCts((inputs & kMsrCts) != 0, now)) {
        inputs &= static_cast<uint8_t>(~kMsrCts);
    }
    // Tested again because the ioctl or empty() above may have found the line lost during this
    // very call; all inputs then read low.
    return loss_.lost() ? 0 : inputs;
}

void StatusRegisters::setModemLines(uint8_t mcr)
{
    // Each line lands in exactly one mask: with DTR on and RTS off, set holds TIOCM_DTR and clear
    // holds TIOCM_RTS.
    int set = 0, clear = 0;
    ((mcr & kMcrDtr) ? set : clear) |= TIOCM_DTR;
    ((mcr & kMcrRts) ? set : clear) |= TIOCM_RTS;
    // A pseudo-terminal has no modem lines: nothing to set.
    if (set != 0 && ioctl(fd_, TIOCMBIS, &set) != 0)
        loss_.byErrno(errno);
    if (clear != 0 && ioctl(fd_, TIOCMBIC, &clear) != 0)
        loss_.byErrno(errno);
}

void StatusRegisters::setBreak(bool on)
{
    if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0)
        loss_.byErrno(errno);
}

} // namespace vantro::tty
