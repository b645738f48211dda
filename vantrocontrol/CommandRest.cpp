/*
 * Replays up to four saved bytes as a command, copied at construction so that the source buffer
 * need not outlive it.
 */
#include "CommandRest.h"

#include <cerrno>

CommandRest::CommandRest(const unsigned char *bytes, unsigned long count)
    : m_bytes(), m_count(count < kMaxBytes ? count : kMaxBytes)
{
    for (unsigned long i = 0; i < m_count; ++i)
        m_bytes[i] = bytes[i];
}

CommandRest::~CommandRest() {}

RCSTATUS CommandRest::GetData(unsigned char *buffer, unsigned long *count, unsigned long index)
{
    if (!count)
        return EINVAL;
    if (!buffer) {
        *count = m_count;
        return 0;
    }
    // With 3 bytes, indexes 0 to 2 give one byte each; index 3 gives a count of 0, which marks the
    // end.
    if (index >= m_count) {
        *count = 0;
        return 0;
    }
    buffer[0] = m_bytes[index];
    *count = 1;
    return 0;
}

RCSTATUS CommandRest::GetExpectedResponseLength(unsigned long *length)
{
    if (!length)
        return EINVAL;
    *length = 0;
    return 0;
}

RCSTATUS CommandRest::Complete(unsigned char *, unsigned long)
{
    return 0;
}
