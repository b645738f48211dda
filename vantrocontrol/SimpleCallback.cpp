/*
 * Keeps a completion function and its user value until Dispatch makes the call; a null function is
 * skipped and still yields 0.
 */
#include "SimpleCallback.h"

SimpleCallback::SimpleCallback(unsigned long userValue,
                               PFN_RAIL_COMPLETION pfnCompletion)
    : m_userValue(userValue), m_pfnCompletion(pfnCompletion)
{
}

SimpleCallback::~SimpleCallback() {}

RCSTATUS SimpleCallback::Dispatch()
{
    if (m_pfnCompletion)
        m_pfnCompletion(0, m_userValue);
    return 0;
}
