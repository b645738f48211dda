// Calls a command's completion function with (0, user value).
#pragma once

#include "ICallback.h"

class SimpleCallback : public ICallback {
public:
    SimpleCallback(unsigned long userValue, void (*pfnCompletion)(unsigned int, unsigned long));
    ~SimpleCallback() override;
    RCSTATUS Dispatch() override;

private:
    unsigned long m_userValue;
    void (*m_pfnCompletion)(unsigned int, unsigned long);
};
