// A poll of the S88 feedback modules: one poll byte, two response bytes per module.
#pragma once

#include "ICommand.h"

class S88PollCommand : public ICommand {
public:
    S88PollCommand(unsigned long moduleCount, unsigned long allModules,
                   PFN_RAIL_STATUS_CALLBACK pfnStatusCallback);
    ~S88PollCommand() override;

    RCSTATUS GetData(unsigned char *buffer, unsigned long *count, unsigned long index) override;
    RCSTATUS GetExpectedResponseLength(unsigned long *length) override;
    // Schedules an S88Callback with the response as a _STATUS record.
    RCSTATUS Complete(unsigned char *data, unsigned long length) override;

private:
    unsigned long ResponseLength() const;

    unsigned long m_moduleCount;
    unsigned long m_allModules;
    PFN_RAIL_STATUS_CALLBACK m_pfnStatusCallback;
};
