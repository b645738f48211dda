// The 16550 UART's registers: offsets from the base and the bits of each register. One set of
// names for the engine, the devices that present the registers (the simulated UART, the tty
// device) and the tests that play them.
#ifndef VANTRO_UART16550_H
#define VANTRO_UART16550_H

#include <cstdint>

namespace vantro::uart {

// Offsets. The divisor latch takes the place of RBR/THR and IER while LCR's DLAB bit is set.
constexpr unsigned kRbr = 0;  // receiver buffer (read)
constexpr unsigned kThr = 0;  // transmit holding (write)
constexpr unsigned kDll = 0;  // divisor latch, low byte
constexpr unsigned kIer = 1;  // interrupt enable
constexpr unsigned kDlm = 1;  // divisor latch, high byte
constexpr unsigned kIir = 2;  // interrupt identification (read)
constexpr unsigned kFcr = 2;  // FIFO control (write)
constexpr unsigned kLcr = 3;  // line control
constexpr unsigned kMcr = 4;  // modem control
constexpr unsigned kLsr = 5;  // line status
constexpr unsigned kMsr = 6;  // modem status
constexpr unsigned kScr = 7;  // scratch

// The divisor's base: the 1.8432 MHz clock divided by 16.
constexpr unsigned kClockBaud = 115200;

// Interrupt enable
constexpr uint8_t kIerRxData = 0x01, kIerThrEmpty = 0x02, kIerLineStatus = 0x04,
                  kIerModemStatus = 0x08, kIerMask = 0x0F;

// Interrupt identification: the pending interrupt of highest priority, and the FIFO bits
constexpr uint8_t kIirModemStatus = 0x00, kIirNoInterrupt = 0x01, kIirThrEmpty = 0x02,
                  kIirRxData = 0x04, kIirLineStatus = 0x06, kIirRxTimeout = 0x0C,
                  kIirFifosEnabled = 0xC0;

// FIFO control; the receive trigger level is bits 6-7 (1, 4, 8 or 14 bytes)
constexpr uint8_t kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04;
constexpr unsigned kFcrTriggerShift = 6;

// Line control; the word length (5 + value) is bits 0-1
constexpr uint8_t kLcrWordLength = 0x03, kLcrStopBits = 0x04, kLcrParityEnable = 0x08,
                  kLcrEvenParity = 0x10, kLcrStickParity = 0x20, kLcrBreak = 0x40,
                  kLcrDlab = 0x80;

// Modem control
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08,
                  kMcrLoop = 0x10, kMcrMask = 0x1F;

// Line status
constexpr uint8_t kLsrDataReady = 0x01, kLsrOverrun = 0x02, kLsrParity = 0x04,
                  kLsrFraming = 0x08, kLsrBreak = 0x10, kLsrThrEmpty = 0x20, kLsrTxEmpty = 0x40,
                  kLsrFifoError = 0x80;

// Modem status: the deltas (bits 0-3) and the inputs (bits 4-7)
constexpr uint8_t kMsrDeltaCts = 0x01, kMsrDeltaDsr = 0x02, kMsrTrailingRi = 0x04,
                  kMsrDeltaDcd = 0x08, kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40,
                  kMsrDcd = 0x80;

} // namespace vantro::uart

#endif
