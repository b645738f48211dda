// A client command word: one or two bytes on the line, no response.
#pragma once

#include "ICommand.h"

class SimpleCommand : public ICommand {
public:
    SimpleCommand(unsigned long command, PFN_RAIL_COMPLETION pfnCompletion,
                  unsigned long userValue);
    ~SimpleCommand() override;

    RCSTATUS GetData(unsigned char *buffer, unsigned long *count, unsigned long index) override;
    RCSTATUS GetExpectedResponseLength(unsigned long *length) override;
    // Schedules a SimpleCallback with the completion function and user value.
    RCSTATUS Complete(unsigned char *data, unsigned long length) override;

private:
    unsigned long Length() const;

    unsigned long m_command;
    PFN_RAIL_COMPLETION m_pfnCompletion;
    unsigned long m_userValue;
};
