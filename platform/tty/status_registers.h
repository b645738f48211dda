// Line status and modem status as the engine reads them, and the modem control lines and
// break it sets. Line status comes from the received bytes' errors, the transmitter and a
// lost line (shown once as a framing error); modem status from the line's modem lines, with
// clear to send from the handshake.
#pragma once

#include "handshake.h"
#include "line_loss.h"
#include "receiver.h"
#include "transmitter.h"

#include <cstdint>

namespace vantro::tty {

class StatusRegisters {
public:
    StatusRegisters(TtyReceiver &receiver, TtyTransmitter &transmitter, TtyHandshake &handshake,
                    LineLoss &loss)
        : receiver_(receiver), transmitter_(transmitter), handshake_(handshake), loss_(loss)
    {
    }

    // At an open of fd.
    void reset(int fd) { fd_ = fd; }
    uint8_t lineStatus(bool fifoEnabled, Nanos now);
    // The modem status register's inputs: CTS, DSR, RI, DCD.
    uint8_t modemInputs(Nanos now);
    // DTR and RTS from the modem control register.
    void setModemLines(uint8_t mcr);
    void setBreak(bool on);

private:
    TtyReceiver &receiver_;
    TtyTransmitter &transmitter_;
    TtyHandshake &handshake_;
    LineLoss &loss_;
    int fd_ = -1;
};

} // namespace vantro::tty
