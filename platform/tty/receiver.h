// The receiver: a small read-ahead of what the kernel received, each byte counted to the
// handshake model as part of an answer. Bytes the kernel marks bad (PARMRK: 0xFF 0x00 b; a
// 0xFF received comes as 0xFF 0xFF) carry their error; the kernel's error counters, where the
// driver keeps them, tell framing, parity and break apart and show overruns.
#pragma once

#include "clock.h"
#include "line_loss.h"

#include <vantro_uart_receive_queue.h>

#include <cstddef>
#include <cstdint>

#include <linux/serial.h>

namespace vantro::tty {

class TtyReceiver {
public:
    static constexpr size_t kReadAhead = 64;

    TtyReceiver(LineLoss &loss, line::HandshakeModel &model) : loss_(loss), model_(model) {}

    // At an open of fd: nothing received, the error counters as they stand.
    void reset(int fd);
    // What the kernel holds, up to the read-ahead.
    void refill(Nanos now);
    // FIFO control's receiver reset: the kernel's input queue flushed as well.
    void clear();

    uart::ReceiveQueue &queue() { return rx_; }
    // Line status found apart from the bytes (an overrun), read once.
    uint8_t takePending();
    bool lineStatusPending() const { return lsrPending_ != 0 || rx_.headErrorPending(); }

private:
    enum class Mark { None, Escape, Error };

    void parse(const uint8_t *bytes, size_t n, Nanos now);
    void pollErrorCounters(bool marked, uint8_t *markErrors);

    LineLoss &loss_;
    line::HandshakeModel &model_;
    int fd_ = -1;
    uart::ReceiveQueue rx_;
    Mark mark_ = Mark::None;
    uint8_t lsrPending_ = 0;
    bool counters_ = false;
    struct serial_icounter_struct icount_ {};
};

} // namespace vantro::tty
