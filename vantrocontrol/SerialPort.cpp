#include "SerialPort.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "RcStatus.h"
#include "RcText.h"
#include "SerialPortHandler.h"
#include "vantro_platform.h"
#include "vantro_uart16550.h"

namespace {
using namespace vantro::uart;

constexpr unsigned kMaxBackoff = 1000;
constexpr unsigned kPanicBusyPasses = 100;
// A stop lets the command under way finish and its last byte leave the UART and reach the
// interface: its remaining bytes each way plus a few spare (room for a solenoid-off owed), at
// 5 ms a byte (11 bits at 2400 baud take 4.583 ms), counted in back-off milliseconds. Busy
// passes cost no back-off; the pass limit ends a drain that a line keeps busy.
constexpr unsigned long kByteMilliseconds = 5;
constexpr unsigned long kDrainSpareBytes = 4;
constexpr unsigned kMaxDrainPasses = 100000;
// The interface holds clear to send low for well under a millisecond after a byte (100 ms
// for the slowest simulated); a quarter of a second in the middle of a word is no processing
// time.
constexpr unsigned long kMidCommandPatience = 250;

int Bit(uint8_t value, unsigned bit)
{
    return (value >> bit) & 1;
}
} // namespace

SerialPort::SerialPort(SerialPortHandler *handler, unsigned long baseAddress)
    : m_pHandler(handler), m_baseAddress(baseAddress), m_ioHandle(0), m_stopFlag(0),
      m_pumpRunning(0), m_lastError(0), m_cause(nullptr), m_reason(), m_pumpThread(),
      m_threadStarted(false), m_lastByteOpen(false)
{
}

SerialPort::~SerialPort()
{
    ClosePort();
}

RCSTATUS SerialPort::Open()
{
    const RCSTATUS rc = StartHandlerThread();
    if (rc)
        return rc;
    return m_pHandler->Start();
}

RCSTATUS SerialPort::Close()
{
    const RCSTATUS rc = StopHandlerThread();
    if (rc)
        return rc;
    return m_pHandler->Stop();
}

RCSTATUS SerialPort::StartHandlerThread()
{
    __atomic_store_n(&m_lastError, 0u, __ATOMIC_RELEASE);
    m_cause = nullptr;
    m_reason[0] = '\0';
    __atomic_store_n(&m_pumpRunning, 1u, __ATOMIC_RELEASE);
    const int error = pthread_create(&m_pumpThread, nullptr, InterruptHandlerThreadProc, this);
    if (error) {
        __atomic_store_n(&m_pumpRunning, 0u, __ATOMIC_RELEASE);
        return RcFacility(RCFAC_SERIAL_PORT, error);
    }
    m_threadStarted = true;
    return 0;
}

RCSTATUS SerialPort::StopHandlerThread()
{
    // No pump thread was ever created (its creation failed): nothing to stop.
    if (!m_threadStarted)
        return 0;
    RequestStop();
    const int error = pthread_join(m_pumpThread, nullptr);
    if (error)
        return RcError(error);
    m_threadStarted = false;
    return 0;
}

void *SerialPort::InterruptHandlerThreadProc(void *serialPort)
{
    static_cast<SerialPort *>(serialPort)->Pump();
    return nullptr;
}

void SerialPort::Pump()
{
    m_lastByteOpen = false;
    RCSTATUS rc = SetupPort();
    if (rc) {
        m_pHandler->InternalError(rc);
        NoteReason(rc);
        EndPump(rc);
        return;
    }
    // Nothing half sent is ever finished by a later pump: after an error the interface may
    // have restarted, and a byte meant as the rest of a word would start a new one. The next
    // pump's probe finds out what the interface holds.
    const RCSTATUS loopRc = PumpLoop();
    NoteReason(loopRc);
    if (loopRc)
        m_pHandler->InternalError(loopRc);
    rc = ClosePort();
    if (rc) {
        m_pHandler->InternalError(rc);
        if (!loopRc) {
            m_cause = "cannot release the UART's ports";
            NoteReason(rc);
        }
    }
    EndPump(loopRc ? loopRc : rc);
}

void SerialPort::NoteReason(RCSTATUS rc)
{
    m_reason[0] = '\0';
    if (!rc)
        return;
    if (vantro_platform_device_reason(m_reason, sizeof m_reason) > 0)
        return;
    char code[kReasonSize / 2];
    RcLineText(rc, code, sizeof code);
    if (!m_cause)
        std::snprintf(m_reason, sizeof m_reason, "%s", code);
    else if (rc < 0x10000)
        std::snprintf(m_reason, sizeof m_reason, "%s (%s)", m_cause, code);
    else
        std::snprintf(m_reason, sizeof m_reason, "%s", m_cause);
}

void SerialPort::LineReason(char *reason, unsigned long size) const
{
    if (!reason || size == 0)
        return;
    // Written before the pump's end is published, and kept until the next start.
    const char *text = PumpRunning() ? "" : m_reason;
    std::snprintf(reason, size, "%s", text);
}

void SerialPort::EndPump(RCSTATUS rc)
{
    __atomic_store_n(&m_lastError, rc, __ATOMIC_RELEASE);
    __atomic_store_n(&m_pumpRunning, 0u, __ATOMIC_RELEASE);
}

RCSTATUS SerialPort::SetupPort()
{
    if (ThreadCtl(_NTO_TCTL_IO, nullptr) != 0) {
        m_cause = "no I/O privilege";
        return RcErrno();
    }
    const uintptr_t handle = mmap_device_io(1, m_baseAddress);
    if (handle == MAP_DEVICE_FAILED) {
        m_cause = "cannot map the UART's ports";
        return RcErrno();
    }
    m_ioHandle = handle;

    out8(m_ioHandle + kLcr, 0x80);  // open the divisor latch
    out8(m_ioHandle + kDll, 0x30);  // divisor 48, low byte
    out8(m_ioHandle + kDlm, 0x00);  // high byte: 115200 / 48 = 2400 baud
    out8(m_ioHandle + kLcr, 0x07);  // 8 data bits, no parity, 2 stop bits
    out8(m_ioHandle + kFcr, 0xC7);  // FIFOs on and cleared, trigger level 14
    out8(m_ioHandle + kMcr, 0x0B);  // DTR, RTS, OUT2
    out8(m_ioHandle + kIer, 0x0D);  // data, line status, modem status
    return 0;
}

RCSTATUS SerialPort::PumpLoop()
{
    unsigned backoff = 0;
    unsigned busyPasses = 0;
    // Bytes arriving before this pump's first byte answer nothing it sent, nor do those that
    // come between its probes (the late rest of an answer given up on).
    const unsigned int sentAtStart = m_pHandler->BytesSent();
    bool sentFirst = false;
    // Once a stop is asked for, the command under way is finished, a solenoid-off owed is
    // sent, and the last byte seen out within this budget; nothing new is started.
    bool draining = false;
    unsigned long drainBudget = 0;
    unsigned drainPasses = 0;
    // Back-off waited since the current command's last byte went out, while it has more.
    unsigned long midCommandWaited = 0;
    // The interface takes clear to send away while it takes in a byte and gives it back
    // later, which a 16550 flags in its delta bit. Clear to send that comes back after the last
    // byte written without that flag is the UART's doing, not the interface's.
    bool ctsSeenLow = false;
    bool ctsRoseFlagged = false;
    for (;;) {
        if (atomic_clr_value(&m_stopFlag, 1) == 1 && !draining) {
            unsigned long remaining = 0;
            const RCSTATUS rc = m_pHandler->RemainingBytes(&remaining);
            if (rc)
                return rc;
            if (remaining == 0 && !m_lastByteOpen && !m_pHandler->OwesSolenoidOff())
                return 0;
            draining = true;
            drainBudget = (remaining + kDrainSpareBytes) * kByteMilliseconds;
        }
        if (draining && ++drainPasses > kMaxDrainPasses)
            return 0;
        // Between commands the drain only waits for the last byte to be out and taken.
        const bool settling =
            draining && !m_pHandler->HasCurrentCommand() && !m_pHandler->OwesSolenoidOff();
        if (settling && !m_lastByteOpen)
            return 0;
        const uint8_t modemStatus = in8(m_ioHandle + kMsr);
        const uint8_t lineStatus = in8(m_ioHandle + kLsr);
        NoteLineTook(modemStatus, lineStatus);
        if (settling && !m_lastByteOpen)
            return 0;
        if (!(modemStatus & kMsrCts)) {
            ctsSeenLow = true;
        } else if (ctsSeenLow || (modemStatus & kMsrDeltaCts)) {
            ctsRoseFlagged = (modemStatus & kMsrDeltaCts) != 0;
            ctsSeenLow = false;
        }

        const bool receive = !settling && (lineStatus & kLsrDataReady) != 0;
        const bool send = !settling && !receive && (modemStatus & kMsrCts) &&
                          (lineStatus & kLsrThrEmpty);
        if (receive || send) {
            if (backoff == 0)
                ++busyPasses;
            if (busyPasses == kPanicBusyPasses) {
                // Busy while a poll's answer is due on a line that handshakes: no answer came.
                const bool noAnswer = m_pHandler->AwaitingResponse() && ctsRoseFlagged;
                // A probe the interface took as the end of a word it held: probe again, but
                // start nothing new in a drain.
                if (noAnswer && m_pHandler->Probing()) {
                    if (draining)
                        return 0;
                    if (m_pHandler->DropUnansweredProbe()) {
                        busyPasses = 0;
                        continue;
                    }
                }
                m_cause = noAnswer ? "no answer to polls" : "runaway UART";
                std::fprintf(stderr, "PANIC: Hardware is going mad!\n");
                DumpDeviceRegisters();
                return RC_SERIAL_FRAMING_ERROR;
            }
            backoff = 0;
            RCSTATUS rc;
            if (!receive) {
                const unsigned int sentBefore = m_pHandler->BytesSent();
                rc = m_pHandler->Send(m_ioHandle);
                if (m_pHandler->BytesSent() != sentBefore) {
                    ctsRoseFlagged = ctsSeenLow = false;
                    m_lastByteOpen = true;
                    midCommandWaited = 0;
                }
                sentFirst = sentFirst || m_pHandler->BytesSent() != sentAtStart;
            } else if (!sentFirst ||
                       (!m_pHandler->LineFramed() && !m_pHandler->AwaitingResponse())) {
                rc = m_pHandler->Discard(m_ioHandle);
            } else {
                rc = m_pHandler->Receive(m_ioHandle);
            }
            if (rc)
                return rc;
            continue;
        }

        if (!settling) {
            if (lineStatus & kLsrFraming)
                return m_pHandler->DeviceFramingError();
            if (lineStatus & kLsrParity)
                return m_pHandler->DeviceParityError();
            if (lineStatus & kLsrOverrun)
                return m_pHandler->DeviceOverflowError();
        }

        unsigned wait = backoff;
        if (draining) {
            if (drainBudget == 0)
                return 0;
            if (wait > drainBudget)
                wait = static_cast<unsigned>(drainBudget);
            drainBudget -= wait;
        } else if (m_pHandler->MidCommand()) {
            // Clear to send held low this long after a word's first byte: the interface may
            // have been switched off and on and forgotten it, so the rest would start a word
            // of its own. The command is dropped and the interface probed again.
            midCommandWaited += wait;
            if (midCommandWaited >= kMidCommandPatience) {
                std::fprintf(stderr, "ERROR: Clear to send held in the middle of a command: "
                                     "dropped, probing the interface\n");
                std::fflush(stderr);
                m_pHandler->AbandonHalfCommand();
                midCommandWaited = 0;
            }
        }
        m_pHandler->Wait(wait);
        delay(wait);
        if (backoff < kMaxBackoff)
            ++backoff;
        busyPasses = 0;
    }
}

void SerialPort::NoteLineTook(uint8_t modemStatus, uint8_t lineStatus)
{
    // The shift register is empty and the interface gives clear to send again: it has the byte.
    if ((lineStatus & kLsrTxEmpty) && (modemStatus & kMsrCts))
        m_lastByteOpen = false;
}

RCSTATUS SerialPort::ClosePort()
{
    if (m_ioHandle == 0)
        return 0;
    const int result = munmap_device_io(m_ioHandle, 1);
    m_ioHandle = 0;
    if (result != 0)
        return RcErrno();
    return 0;
}

void SerialPort::DumpDeviceRegisters()
{
    std::fprintf(stderr, "Modem Status Register\n");
    const uint8_t msr = in8(m_ioHandle + kMsr);
    std::fprintf(stderr, "  Carrier detect:               %d\n", Bit(msr, 7));
    std::fprintf(stderr, "  Ring indicator:               %d\n", Bit(msr, 6));
    std::fprintf(stderr, "  Data set ready:               %d\n", Bit(msr, 5));
    std::fprintf(stderr, "  Clear to send:                %d\n", Bit(msr, 4));
    std::fprintf(stderr, "  Delta data carrier detect:    %d\n", Bit(msr, 3));
    std::fprintf(stderr, "  Trailing edge ring indicator: %d\n", Bit(msr, 2));
    std::fprintf(stderr, "  Delta data set ready:         %d\n", Bit(msr, 1));
    std::fprintf(stderr, "  Delta clear to send:          %d\n", Bit(msr, 0));

    std::fprintf(stderr, "Line Status Register\n");
    const uint8_t lsr = in8(m_ioHandle + kLsr);
    std::fprintf(stderr, "  Error in received FIFO:       %d\n", Bit(lsr, 7));
    std::fprintf(stderr, "  Empty data holding registers: %d\n", Bit(lsr, 6));
    std::fprintf(stderr, "  Empty tranm. holding register:%d\n", Bit(lsr, 5));
    std::fprintf(stderr, "  Break interrupt:              %d\n", Bit(lsr, 4));
    std::fprintf(stderr, "  Framing error:                %d\n", Bit(lsr, 3));
    std::fprintf(stderr, "  Parity error:                 %d\n", Bit(lsr, 2));
    std::fprintf(stderr, "  Overrun error:                %d\n", Bit(lsr, 1));
    std::fprintf(stderr, "  Data ready:                   %d\n", Bit(lsr, 0));

    std::fprintf(stderr, "Interrupt Identification Register\n");
    const uint8_t iir = in8(m_ioHandle + kIir);
    static const char *const kInterrupts[] = {
        "  Modem Status ITR\n",
        "  Transm. Holding Reg. empty ITR\n",
        "  Data available ITR\n",
        "  Line Status ITR\n",
    };
    std::fputs(kInterrupts[(iir >> 1) & 3], stderr);
    std::fputs("\n\n", stderr);
    std::fflush(stderr);
}

void SerialPort::RequestStop()
{
    atomic_set(&m_stopFlag, 1);
}

bool SerialPort::StopRequested() const
{
    return __atomic_load_n(&m_stopFlag, __ATOMIC_SEQ_CST) != 0;
}
