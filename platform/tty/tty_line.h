// A serial tty (PC port, USB-serial adapter, pseudo-terminal) presenting the registers of a
// 16550 at the mapped base: the register core (device/) with the tty behind it as its backend.
//
// Divisor latch and line control become the tty's speed and format, FIFO control flushes its
// queues, modem control sets DTR and RTS, modem status comes from its modem lines, line status
// from a small read-ahead (bytes the kernel marked bad carry their error), the kernel's output
// queue and the last byte's line time (from the end of the write). Clear to send is the
// handshake's. One line at a time; every call under one lock.
#pragma once

#include "handshake.h"
#include "line_loss.h"
#include "line_settings.h"
#include "receiver.h"
#include "status_registers.h"
#include "transmitter.h"

#include <vantro_uart_backend.h>
#include <vantro_uart_register_core.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <termios.h>

namespace vantro::tty {

class TtyLine : private uart::Backend {
public:
    // The line the next mapping opens.
    void setPath(const char *path);

    // 0, or an errno (said and kept as the device's reason).
    int map(uint64_t base, size_t len, uintptr_t *handle);
    int unmap(uintptr_t handle, size_t len);
    uint8_t in(uintptr_t port);
    void out(uintptr_t port, uint8_t value);

private:
    // The tty's half of the registers.
    void catchUp(Nanos now) override { receiver_.refill(now); }
    uint8_t receiverBuffer(Nanos) override { return receiver_.queue().read(); }
    void transmit(uint8_t value, Nanos) override { transmitter_.transmit(value); }
    uint8_t lineStatus(Nanos now) override { return status_.lineStatus(regs_.fifoEnabled(), now); }
    uint8_t modemInputs(Nanos now) override { return status_.modemInputs(now); }
    bool lineStatusPending(Nanos) override { return receiver_.lineStatusPending(); }
    ReceiveInterrupt receivePending(Nanos) override
    {
        return receiver_.queue().empty() ? ReceiveInterrupt::None : ReceiveInterrupt::Data;
    }
    bool transmitterPending(Nanos now) override { return transmitter_.empty(now); }
    void lineControlWritten(uint8_t previous) override;
    void modemControlWritten(uint8_t, Nanos) override;
    void fifoControlWritten(uint8_t value, bool) override;

    void resetRegisters();

    std::mutex mutex_;
    std::string nextPath_;
    std::string path_;
    int fd_ = -1;
    uintptr_t base_ = 0;
    struct termios saved_ {};

    LineLoss loss_;
    TtyHandshake handshake_;
    TtyReceiver receiver_{loss_, handshake_.model()};
    TtyTransmitter transmitter_{loss_, handshake_.model()};
    LineSettings settings_{loss_, handshake_.model()};
    StatusRegisters status_{receiver_, transmitter_, handshake_, loss_};
    uart::RegisterCore regs_{*this};
};

} // namespace vantro::tty
