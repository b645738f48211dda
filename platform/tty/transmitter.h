// The transmitter: one byte at a time into the kernel's output queue (a byte written before
// the last one left is dropped, as a 16550 without FIFO would), timed from the end of write().
// Empty once the kernel's queue is and the last byte's line time has passed since it left it
// (an adapter keeps bytes in its chip after the kernel lets them go); each byte reaches the
// handshake model as it goes out.
#pragma once

#include "clock.h"
#include "line_loss.h"

#include <cstdint>

namespace vantro::tty {

class TtyTransmitter {
public:
    TtyTransmitter(LineLoss &loss, line::HandshakeModel &model) : loss_(loss), model_(model) {}

    // At an open of fd: nothing written.
    void reset(int fd);
    // The transmitter holding register written.
    void transmit(uint8_t value);
    bool empty(Nanos now);
    // Nothing waits for the kernel nor in its queue.
    bool idle() const { return !unsent_ && !draining_; }
    // FIFO control's transmitter reset: the kernel's output queue flushed, a byte it did not
    // take dropped.
    void clear();

    // For the close: the byte the kernel never took dropped, the drain given up.
    void dropUnsent() { unsent_ = false; }
    bool draining() const { return draining_; }
    void stopDraining() { draining_ = false; }
    // When the last byte's frame is over on the wire.
    Nanos lineEnd() const { return lineEnd_; }

private:
    void tryWrite();

    LineLoss &loss_;
    line::HandshakeModel &model_;
    int fd_ = -1;
    bool unsent_ = false;    // a byte the kernel did not take yet
    uint8_t unsentByte_ = 0;
    bool draining_ = false;  // written, not yet out of the kernel's queue
    uint8_t lastByte_ = 0;
    Nanos lineEnd_ = 0;
};

} // namespace vantro::tty
