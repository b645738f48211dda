/*
 * Dispatch stores the new status only after the client's call, so the callback still gets the
 * previous one as second argument.
 */
#include "S88Callback.h"

#include <cstring>

S88Callback::S88Callback(const _STATUS &status, PFN_RAIL_STATUS_CALLBACK pfnStatusCallback)
    : m_status(status), m_pfnStatusCallback(pfnStatusCallback)
{
}

S88Callback::~S88Callback() {}

RCSTATUS S88Callback::Dispatch()
{
    if (std::memcmp(m_status.data, g_lastStatus.data, sizeof m_status.data) != 0)
        m_pfnStatusCallback(m_status, g_lastStatus);
    g_lastStatus = m_status;
    return 0;
}
