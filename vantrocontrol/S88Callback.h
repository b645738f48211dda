// Calls the client's status callback when a poll's status differs from g_lastStatus.
#pragma once

#include "ICallback.h"

class S88Callback : public ICallback {
public:
    S88Callback(const _STATUS &status, void (*pfnStatusCallback)(_STATUS, _STATUS));
    ~S88Callback() override;
    RCSTATUS Dispatch() override;

private:
    _STATUS m_status;
    void (*m_pfnStatusCallback)(_STATUS, _STATUS);
};
