// Owns the 16550 UART: programs it, runs the pump thread that polls it, releases it.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "vantrocontrol.h"

class SerialPortHandler;

class SerialPort {
public:
    SerialPort(SerialPortHandler *handler, unsigned long baseAddress);
    // Releases the port range if it is still mapped.
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    RCSTATUS Open();
    RCSTATUS Close();
    RCSTATUS StartHandlerThread();
    RCSTATUS StopHandlerThread();
    static void *InterruptHandlerThreadProc(void *serialPort);
    void Pump();
    RCSTATUS SetupPort();
    // Returns 0 once asked to stop, between commands: a command under way is finished first,
    // then a solenoid-off owed, and the last byte seen out of the UART and taken by the
    // interface (shift register empty, clear to send back), within a few byte times whatever
    // the line does. Bytes that arrive before its first byte went out are dropped. An
    // unanswered probe of the interface is dropped for the next (LineGuard).
    RCSTATUS PumpLoop();
    RCSTATUS ClosePort();
    void DumpDeviceRegisters();

    // Asks the pump loop to end after its current pass.
    void RequestStop();
    bool StopRequested() const;

    // True from the start of the pump thread until it ended; the error that ended it.
    bool PumpRunning() const { return __atomic_load_n(&m_pumpRunning, __ATOMIC_ACQUIRE) != 0; }
    RCSTATUS LastError() const { return __atomic_load_n(&m_lastError, __ATOMIC_ACQUIRE); }
    // Why the pump ended, for a person to read: the device's own account where it gave one,
    // else the engine's; "" while it runs or after a stop. Copies at most size - 1 bytes and
    // a NUL.
    void LineReason(char *reason, unsigned long size) const;

    static constexpr unsigned long kReasonSize = 256;

private:
    void NoteLineTook(uint8_t modemStatus, uint8_t lineStatus);
    // Notes the reason (before the port is released) and then the end.
    void NoteReason(RCSTATUS rc);
    void EndPump(RCSTATUS rc);

    SerialPortHandler *m_pHandler;
    unsigned long m_baseAddress;
    uintptr_t m_ioHandle;
    volatile unsigned m_stopFlag;
    unsigned m_pumpRunning;
    RCSTATUS m_lastError;
    // The engine's own cause where the code alone does not tell it (set-up step, panic).
    const char *m_cause;
    char m_reason[kReasonSize];
    pthread_t m_pumpThread;
    bool m_threadStarted;
    // A byte was written that the line has not yet shown out and taken (pump thread only).
    bool m_lastByteOpen;
};
