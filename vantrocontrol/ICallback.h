// A report queued by the pump thread and run on the dispatcher thread.
#pragma once

#include "vantrocontrol.h"

class ICallback {
public:
    virtual ~ICallback();
    virtual RCSTATUS Dispatch() = 0;
};
