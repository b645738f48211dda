// The 16550's registers as the tests name them: offsets from the mapped base, and bits.
// Values the engine must write stay literal in the test that checks its set-up.
#ifndef VANTRO_TEST_UART_REGISTERS_H
#define VANTRO_TEST_UART_REGISTERS_H

#include <cstdint>

namespace vantro::test::uart {

// Offsets (the divisor latch shares 0 and 1 while LCR's DLAB bit is set).
constexpr unsigned RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3,
                   MCR = 4, LSR = 5, MSR = 6, SCR = 7;

// Line status: data ready, overrun, parity and framing errors, break, transmit holding
// register empty, transmitter empty, error in the receive FIFO.
constexpr uint8_t DR = 0x01, OE = 0x02, PE = 0x04, FE = 0x08, BI = 0x10, THRE = 0x20,
                  TEMT = 0x40, RXFE = 0x80;

// Modem status: delta clear to send, clear to send.
constexpr uint8_t DCTS = 0x01, CTS = 0x10;

// Line control: divisor latch access.
constexpr uint8_t DLAB = 0x80;

} // namespace vantro::test::uart

#endif
