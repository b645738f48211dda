// Turns commands into single bytes on the line and collects their responses.
#pragma once

#include <cstdint>

#include "ICommand.h"

class CommandDispenser;
class LineGuard;

class SerialPortHandler {
public:
    // What the guard owes the line goes ahead of the dispenser's commands.
    SerialPortHandler(CommandDispenser *dispenser, LineGuard *guard);
    // Deletes a command still current (it is never completed).
    ~SerialPortHandler();
    SerialPortHandler(const SerialPortHandler &) = delete;
    SerialPortHandler &operator=(const SerialPortHandler &) = delete;

    RCSTATUS Start();
    // Prints the traffic statistics on standard output.
    RCSTATUS Stop();
    // `port` is the UART's mapped base; only the data register (offset 0) is touched.
    RCSTATUS Send(uintptr_t port);
    RCSTATUS Receive(uintptr_t port);
    // Reads a byte that belongs to no command of this engine (the rest of an answer to an
    // earlier engine's poll) and drops it; counted as received.
    RCSTATUS Discard(uintptr_t port);
    // Bytes the current command still has to send and to receive; 0 when there is none.
    RCSTATUS RemainingBytes(unsigned long *count);
    // The current command is the guard's probe and its answer did not come: true when it
    // was dropped for another probe, false when the probes are used up (it stays current).
    bool DropUnansweredProbe();
    RCSTATUS NextCommandByte(unsigned char *byte, unsigned int *last);
    RCSTATUS DismissCurrentCommand(unsigned char *data, unsigned long length);
    RCSTATUS DeviceFramingError();
    RCSTATUS DeviceParityError();
    RCSTATUS DeviceOverflowError();
    RCSTATUS InternalError(unsigned int code);
    RCSTATUS Wait(unsigned long milliseconds);

    // The counters are written on the pump thread and may be read on any.
    unsigned int BytesSent() const { return __atomic_load_n(&m_bytesSent, __ATOMIC_RELAXED); }
    unsigned int BytesReceived() const
    {
        return __atomic_load_n(&m_bytesReceived, __ATOMIC_RELAXED);
    }
    unsigned int Responses() const { return __atomic_load_n(&m_responses, __ATOMIC_RELAXED); }
    unsigned int Waited() const { return m_waited; }
    bool HasCurrentCommand() const { return m_pCurrentCommand != nullptr; }
    bool AwaitingResponse() const { return m_awaitingResponse != 0; }
    // The current command has sent some of its bytes and has more to send.
    bool MidCommand() const;
    // Drops the current command half sent, without completing it; the interface is probed
    // again before anything else goes out.
    void AbandonHalfCommand();
    // The current command is the start's probe of the interface.
    bool Probing() const;
    // A probe was answered: the interface holds no half word.
    bool LineFramed() const;
    // A solenoid-off is owed and may go out now.
    bool OwesSolenoidOff() const;
    unsigned int FillCount() const { return m_fillCount; }

private:
    static constexpr unsigned int kReceiveBufferSize = 128;

    CommandDispenser *m_pDispenser;
    LineGuard *m_pGuard;
    ICommand *m_pCurrentCommand;
    unsigned int m_byteIndex;
    unsigned int m_bytesSent;
    unsigned int m_bytesReceived;
    unsigned int m_responses;
    unsigned int m_waited;
    int m_awaitingResponse;
    unsigned char m_receiveBuffer[kReceiveBufferSize];
    unsigned int m_fillCount;
};
