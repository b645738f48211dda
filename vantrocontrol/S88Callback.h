// Calls the client's status callback when a poll's status differs from g_lastStatus.
#pragma once

#include "ICallback.h"

class S88Callback : public ICallback {
public:
    S88Callback(const _STATUS &status, PFN_RAIL_STATUS_CALLBACK pfnStatusCallback);
    ~S88Callback() override;
    RCSTATUS Dispatch() override;

private:
    _STATUS m_status;
    PFN_RAIL_STATUS_CALLBACK m_pfnStatusCallback;
};
