// Calls a command's completion function with (0, user value).
#pragma once

#include "ICallback.h"

class SimpleCallback : public ICallback {
public:
    SimpleCallback(unsigned long userValue, PFN_RAIL_COMPLETION pfnCompletion);
    ~SimpleCallback() override;
    RCSTATUS Dispatch() override;

private:
    unsigned long m_userValue;
    PFN_RAIL_COMPLETION m_pfnCompletion;
};
