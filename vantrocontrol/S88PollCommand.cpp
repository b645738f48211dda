/*
 * Encodes a poll as one byte and turns its answer into a callback for the dispatcher. GetData and
 * GetExpectedResponseLength state what goes out and how much must come back; Complete accepts
 * exactly that length.
 */
#include "S88PollCommand.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "RailModule.h"
#include "S88Callback.h"

S88PollCommand::S88PollCommand(unsigned long moduleCount, unsigned long allModules,
                               PFN_RAIL_STATUS_CALLBACK pfnStatusCallback)
    : m_moduleCount(moduleCount), m_allModules(allModules), m_pfnStatusCallback(pfnStatusCallback)
{
}

S88PollCommand::~S88PollCommand() {}

unsigned long S88PollCommand::ResponseLength() const
{
    return m_allModules ? 2 * m_moduleCount : 2;
}

RCSTATUS S88PollCommand::GetData(unsigned char *buffer, unsigned long *count, unsigned long index)
{
    if (!count)
        return EINVAL;
    // A null buffer only asks for the size.
    if (!buffer) {
        *count = 1;
        return 0;
    }
    if (index >= 1) {
        *count = 0;
        return 0;
    }
    // With a count of 5, polling all gives 0x85 and expects 10 bytes; a single-module poll gives
    // 0xC5 and expects 2.
    buffer[0] = static_cast<unsigned char>((m_moduleCount & 0xFF) | (m_allModules ? 0x80 : 0xC0));
    *count = 1;
    return 0;
}

RCSTATUS S88PollCommand::GetExpectedResponseLength(unsigned long *length)
{
    if (!length)
        return EINVAL;
    *length = ResponseLength();
    return 0;
}

RCSTATUS S88PollCommand::Complete(unsigned char *data, unsigned long length)
{
    if (!data || length != ResponseLength())
        return EINVAL;
    _STATUS status;
    // Zeroed first because S88Callback compares the whole data array, including what a short
    // answer leaves unfilled.
    std::memset(&status, 0, sizeof status);
    std::memcpy(status.data, data, length < sizeof status.data ? length : sizeof status.data);
    S88Callback *callback = new (std::nothrow) S88Callback(status, m_pfnStatusCallback);
    if (!callback)
        return ENOMEM;
    return g_pRailModule->ScheduleCallback(callback);
}
