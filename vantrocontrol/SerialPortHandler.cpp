/*
 * Moves commands over the line one byte per call: Send fetches and writes the next byte, Receive
 * gathers the answer, and both end a command through DismissCurrentCommand. One command is current
 * at a time and belongs to this class until deleted. The byte index, the awaiting flag and the
 * fill count describe that command's progress, so they have to be back at zero before the next one
 * starts.
 */
#include "SerialPortHandler.h"

#include <cerrno>
#include <cstdio>

#include "CommandDispenser.h"
#include "LineGuard.h"
#include "vantro_platform.h"

SerialPortHandler::SerialPortHandler(CommandDispenser *dispenser, LineGuard *guard)
    : m_pDispenser(dispenser), m_pGuard(guard), m_pCurrentCommand(nullptr), m_byteIndex(0), m_bytesSent(0),
      m_bytesReceived(0), m_responses(0), m_waited(0), m_awaitingResponse(0), m_fillCount(0)
{
}

SerialPortHandler::~SerialPortHandler()
{
    delete m_pCurrentCommand;
}

RCSTATUS SerialPortHandler::Start()
{
    return 0;
}

RCSTATUS SerialPortHandler::Stop()
{
    std::printf("Bytes sent:     %u\nBytes received: %u\nWaited:         %u\n", BytesSent(),
                BytesReceived(), m_waited);
    std::fflush(stdout);
    return 0;
}

RCSTATUS SerialPortHandler::Send(uintptr_t port)
{
    // Returns 0 without writing, so success alone does not mean that a byte went out.
    if (m_awaitingResponse)
        return 0;
    unsigned char byte = 0;
    unsigned int last = 0;
    RCSTATUS rc = NextCommandByte(&byte, &last);
    if (rc)
        return rc;
    out8(port, byte);
    __atomic_fetch_add(&m_bytesSent, 1u, __ATOMIC_RELAXED);
    // NextCommandByte has already advanced the index, hence the minus 1: a two-byte command is
    // reported as byte 0 (not last), then byte 1 (last).
    m_pGuard->ByteSent(m_byteIndex - 1, last != 0, byte);
    if (!last)
        return 0;
    unsigned long responseLength = 0;
    rc = m_pCurrentCommand->GetExpectedResponseLength(&responseLength);
    if (rc)
        return rc;
    if (responseLength) {
        m_awaitingResponse = 1;
        return 0;
    }
    // With no answer to wait for, the command completes as soon as its last byte is written to the
    // UART.
    return DismissCurrentCommand(nullptr, 0);
}

RCSTATUS SerialPortHandler::Receive(uintptr_t port)
{
    // A byte is a response only once a command has sent its last byte and awaits one. Between
    // the bytes of a command it is line noise: taken as a response it would complete the
    // command half-sent, and the interface would take the next byte sent as its second.
    if (!m_pCurrentCommand || !m_awaitingResponse)
        return RC_SERIAL_NO_COMMAND;
    unsigned long responseLength = 0;
    RCSTATUS rc = m_pCurrentCommand->GetExpectedResponseLength(&responseLength);
    if (rc)
        return rc;
    // Checked before the read, so on this error the byte is neither taken from the data register
    // nor counted.
    if (m_fillCount == kReceiveBufferSize)
        return RC_SERIAL_RECEIVE_FULL;
    m_receiveBuffer[m_fillCount] = in8(port);
    ++m_fillCount;
    __atomic_fetch_add(&m_bytesReceived, 1u, __ATOMIC_RELAXED);
    // For a 4-byte answer the first three bytes return here and the fourth completes the command.
    if (m_fillCount < responseLength)
        return 0;
    m_awaitingResponse = 0;
    __atomic_fetch_add(&m_responses, 1u, __ATOMIC_RELAXED);
    rc = DismissCurrentCommand(m_receiveBuffer, responseLength);
    // DismissCurrentCommand leaves the fill count alone; without this reset the next answer would
    // be appended to the old one.
    m_fillCount = 0;
    return rc;
}

RCSTATUS SerialPortHandler::Discard(uintptr_t port)
{
    in8(port);
    __atomic_fetch_add(&m_bytesReceived, 1u, __ATOMIC_RELAXED);
    return 0;
}

RCSTATUS SerialPortHandler::RemainingBytes(unsigned long *count)
{
    if (!count)
        return EINVAL;
    *count = 0;
    if (!m_pCurrentCommand)
        return 0;
    unsigned long total = 0;
    RCSTATUS rc = m_pCurrentCommand->GetData(nullptr, &total, 0);
    if (rc)
        return rc;
    unsigned long responseLength = 0;
    rc = m_pCurrentCommand->GetExpectedResponseLength(&responseLength);
    if (rc)
        return rc;
    // The comparisons keep the unsigned differences from wrapping. A one-byte poll already sent,
    // with 1 of 4 answer bytes in, gives 0 + 3 = 3.
    const unsigned long toSend = total > m_byteIndex ? total - m_byteIndex : 0;
    const unsigned long toReceive = responseLength > m_fillCount ? responseLength - m_fillCount : 0;
    *count = toSend + toReceive;
    return 0;
}

bool SerialPortHandler::DropUnansweredProbe()
{
    if (!Probing() || !m_pGuard->ProbeUnanswered())
        return false;
    // Never completed: the interface took its byte as the end of a word it held.
    delete m_pCurrentCommand;
    m_pCurrentCommand = nullptr;
    // Clearing the flag as well as the index lets the next Send fetch a new command instead of
    // waiting for the lost answer.
    m_byteIndex = 0;
    m_awaitingResponse = 0;
    m_fillCount = 0;
    return true;
}

bool SerialPortHandler::MidCommand() const
{
    if (!m_pCurrentCommand || m_awaitingResponse || m_byteIndex == 0)
        return false;
    unsigned long total = 0;
    // If the length cannot be read, the command counts as not under way.
    return m_pCurrentCommand->GetData(nullptr, &total, 0) == 0 && m_byteIndex < total;
}

void SerialPortHandler::AbandonHalfCommand()
{
    // Meant for when MidCommand() holds: no answer is awaited then, so there is no flag or fill
    // count to clear.
    delete m_pCurrentCommand;
    m_pCurrentCommand = nullptr;
    m_byteIndex = 0;
    m_pGuard->LoseFraming();
}

bool SerialPortHandler::Probing() const
{
    return m_pGuard->IsProbe(m_pCurrentCommand);
}

bool SerialPortHandler::LineFramed() const
{
    return m_pGuard->Framed();
}

bool SerialPortHandler::OwesSolenoidOff() const
{
    return m_pGuard->OwesSolenoidOff();
}

RCSTATUS SerialPortHandler::NextCommandByte(unsigned char *byte, unsigned int *last)
{
    if (!byte)
        return EINVAL;
    *byte = 0;
    if (!m_pCurrentCommand) {
        // The guard is asked first, but only between commands, so its command never splits a word
        // already begun.
        RCSTATUS rc = m_pGuard->NextCommand(&m_pCurrentCommand);
        if (rc)
            return rc;
        if (!m_pCurrentCommand) {
            rc = m_pDispenser->NextCommand(&m_pCurrentCommand);
            if (rc)
                return rc;
        }
        if (!m_pCurrentCommand)
            return RC_SERIAL_NO_COMMAND;
    }
    // A null buffer asks for the command's total length only.
    unsigned long total = 0;
    RCSTATUS rc = m_pCurrentCommand->GetData(nullptr, &total, 0);
    if (rc)
        return rc;
    unsigned long count = 1;
    rc = m_pCurrentCommand->GetData(byte, &count, m_byteIndex);
    // Advances only on success, so a failed read leaves the index on the same byte.
    if (rc == 0)
        ++m_byteIndex;
    if (last)
        *last = m_byteIndex >= total ? 1 : 0;
    return rc;
}

RCSTATUS SerialPortHandler::DismissCurrentCommand(unsigned char *data, unsigned long length)
{
    if (!m_pCurrentCommand)
        return RC_SERIAL_NO_COMMAND;
    // The result is kept until the end because the command is removed even when Complete fails.
    const RCSTATUS rc = m_pCurrentCommand->Complete(data, length);
    // Must come before the delete, since the guard is handed the command itself.
    m_pGuard->Completed(m_pCurrentCommand);
    delete m_pCurrentCommand;
    m_pCurrentCommand = nullptr;
    m_byteIndex = 0;
    return rc;
}

RCSTATUS SerialPortHandler::DeviceFramingError()
{
    std::fprintf(stderr, "ERROR: Device framing error\n");
    std::fflush(stderr);
    return RC_SERIAL_FRAMING_ERROR;
}

RCSTATUS SerialPortHandler::DeviceParityError()
{
    std::fprintf(stderr, "ERROR: Parity error\n");
    std::fflush(stderr);
    return RC_SERIAL_PARITY_ERROR;
}

RCSTATUS SerialPortHandler::DeviceOverflowError()
{
    std::fprintf(stderr, "ERROR: Overflow error\n");
    std::fflush(stderr);
    return RC_SERIAL_OVERFLOW_ERROR;
}

RCSTATUS SerialPortHandler::InternalError(unsigned int code)
{
    std::fprintf(stderr, "ERROR: Internal error RCSTATUS 0x%x\n", code);
    std::fflush(stderr);
    // Unlike the three device errors above, this returns 0, so the caller has to keep the code it
    // reported.
    return 0;
}

RCSTATUS SerialPortHandler::Wait(unsigned long milliseconds)
{
    // Only adds to the total that Stop prints; it does not sleep.
    m_waited += static_cast<unsigned int>(milliseconds);
    return 0;
}
