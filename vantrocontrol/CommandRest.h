// The bytes a stopped engine left unsent of a command: sent first by the next pump on the
// same port, so that the interface, which holds the bytes before them, completes the command
// it was given. Expects no response and reports nothing: its client heard of no completion
// when its engine stopped.
#pragma once

#include "ICommand.h"

class CommandRest : public ICommand {
public:
    static constexpr unsigned long kMaxBytes = 4;

    // count is at most kMaxBytes.
    CommandRest(const unsigned char *bytes, unsigned long count);
    ~CommandRest() override;

    RCSTATUS GetData(unsigned char *buffer, unsigned long *count, unsigned long index) override;
    RCSTATUS GetExpectedResponseLength(unsigned long *length) override;
    RCSTATUS Complete(unsigned char *data, unsigned long length) override;

private:
    unsigned char m_bytes[kMaxBytes];
    unsigned long m_count;
};
