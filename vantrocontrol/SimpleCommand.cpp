/*
 * Serves a command word byte by byte, high byte first, and on completion hands the module a
 * callback to schedule instead of calling the client directly.
 */
#include "SimpleCommand.h"

#include <cerrno>
#include <new>

#include "RailModule.h"
#include "SimpleCallback.h"

SimpleCommand::SimpleCommand(unsigned long command,
                             PFN_RAIL_COMPLETION pfnCompletion,
                             unsigned long userValue)
    : m_command(command), m_pfnCompletion(pfnCompletion),
      m_userValue(userValue)
{
}

SimpleCommand::~SimpleCommand() {}

unsigned long SimpleCommand::Length() const
{
    // 0x20 (solenoid off), 0x60 (go) and 0x61 (stop) are the one-byte commands.
    return (m_command == 0x20 || m_command == 0x60 || m_command == 0x61) ? 1 : 2;
}

RCSTATUS SimpleCommand::GetData(unsigned char *buffer, unsigned long *count, unsigned long index)
{
    if (!count)
        return EINVAL;
    const unsigned long length = Length();
    // A null buffer asks only for the total length.
    if (!buffer) {
        *count = length;
        return 0;
    }
    if (index >= length) {
        *count = 0;
        return 0;
    }
    // Word 0x1234 gives 0x12 at index 0 and 0x34 at index 1, while 0x60 gives its single byte at
    // index 0.
    if (length == 1 || index == 1)
        buffer[0] = static_cast<unsigned char>(m_command & 0xFF);
    else
        buffer[0] = static_cast<unsigned char>((m_command >> 8) & 0xFF);
    *count = 1;
    return 0;
}

RCSTATUS SimpleCommand::GetExpectedResponseLength(unsigned long *length)
{
    if (!length)
        return EINVAL;
    *length = 0;
    return 0;
}

RCSTATUS SimpleCommand::Complete(unsigned char *, unsigned long)
{
    // The callback takes its own copy of the function and value, since SerialPortHandler deletes
    // the command right after Complete returns.
    SimpleCallback *callback = new (std::nothrow) SimpleCallback(m_userValue, m_pfnCompletion);
    if (!callback)
        return ENOMEM;
    return g_pRailModule->ScheduleCallback(callback);
}
