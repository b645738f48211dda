// Turns commands into single bytes on the line and collects their responses.
#pragma once

#include <cstdint>

#include "ICommand.h"

class CommandDispenser;

class SerialPortHandler {
public:
    explicit SerialPortHandler(CommandDispenser *dispenser);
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
    RCSTATUS NextCommandByte(unsigned char *byte, unsigned int *last);
    RCSTATUS DismissCurrentCommand(unsigned char *data, unsigned long length);
    RCSTATUS DeviceFramingError();
    RCSTATUS DeviceParityError();
    RCSTATUS DeviceOverflowError();
    RCSTATUS InternalError(unsigned int code);
    RCSTATUS Wait(unsigned long milliseconds);

    unsigned int BytesSent() const { return m_bytesSent; }
    unsigned int BytesReceived() const { return m_bytesReceived; }
    unsigned int Waited() const { return m_waited; }
    bool HasCurrentCommand() const { return m_pCurrentCommand != nullptr; }
    bool AwaitingResponse() const { return m_awaitingResponse != 0; }
    unsigned int FillCount() const { return m_fillCount; }

private:
    static constexpr unsigned int kReceiveBufferSize = 128;

    CommandDispenser *m_pDispenser;
    ICommand *m_pCurrentCommand;
    unsigned int m_byteIndex;
    unsigned int m_bytesSent;
    unsigned int m_bytesReceived;
    unsigned int m_waited;
    int m_awaitingResponse;
    unsigned char m_receiveBuffer[kReceiveBufferSize];
    unsigned int m_fillCount;
};
