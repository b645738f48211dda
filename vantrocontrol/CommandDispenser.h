// Chooses what the line carries next: a queued command or an S88 poll.
#pragma once

#include <ctime>

#include "ICommand.h"

class InterlockedCommandQueue;

class CommandDispenser {
public:
    CommandDispenser(InterlockedCommandQueue *commandQueue, unsigned long pollingInterval,
                     unsigned long moduleCount, PFN_RAIL_STATUS_CALLBACK pfnStatusCallback);

    // The next command, never null on success; the caller owns it.
    RCSTATUS NextCommand(ICommand **command);
    RCSTATUS CreateStatusPollCommand(ICommand **command);

    // When the last poll was handed out (realtime clock).
    struct timespec LastPollTime() const { return m_lastPollTime; }
    void SetLastPollTime(const struct timespec &time) { m_lastPollTime = time; }

private:
    InterlockedCommandQueue *m_pCommandQueue;
    unsigned long m_pollingInterval;
    struct timespec m_lastPollTime;
    unsigned long m_moduleCount;
    PFN_RAIL_STATUS_CALLBACK m_pfnStatusCallback;
};
