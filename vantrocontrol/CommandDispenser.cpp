/*
 * Decides, each time it is asked, between a waiting command and a fresh status poll. While the
 * polling interval has not run out, or is 0, a queued command goes first and a poll fills in when
 * none waits; once it has run out, the poll goes ahead of the queue. Handing out a poll restarts
 * the interval.
 */
#include "CommandDispenser.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include "InterlockedCommandQueue.h"
#include "RcStatus.h"
#include "S88PollCommand.h"

namespace {
uint64_t Nanoseconds(const struct timespec &time)
{
    return static_cast<uint64_t>(static_cast<uint32_t>(time.tv_sec)) * 1000000000ull +
           static_cast<uint64_t>(time.tv_nsec);
}
} // namespace

CommandDispenser::CommandDispenser(InterlockedCommandQueue *commandQueue,
                                   unsigned long pollingInterval, unsigned long moduleCount,
                                   PFN_RAIL_STATUS_CALLBACK pfnStatusCallback)
    : m_pCommandQueue(commandQueue), m_pollingInterval(pollingInterval), m_lastPollTime{0, 0},
      m_moduleCount(moduleCount), m_pfnStatusCallback(pfnStatusCallback)
{
}

RCSTATUS CommandDispenser::NextCommand(ICommand **command)
{
    if (!command)
        return EINVAL;
    *command = nullptr;

    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return RcErrno();
    const uint32_t elapsed =
        static_cast<uint32_t>((Nanoseconds(now) - Nanoseconds(m_lastPollTime)) / 1000000ull);

    // With an interval of 100, a call 40 ms after the last poll tries the queue first; one at 100
    // ms polls even if commands wait.
    if (m_pollingInterval == 0 || elapsed < m_pollingInterval) {
        ICommand *queued = nullptr;
        const RCSTATUS rc = m_pCommandQueue->Dequeue(&queued);
        if (rc) {
            // A failed unlock still hands a command over; it is dropped with the error.
            delete queued;
            return rc;
        }
        if (queued) {
            *command = queued;
            return 0;
        }
    }

    ICommand *poll = nullptr;
    const RCSTATUS rc = CreateStatusPollCommand(&poll);
    if (rc)
        return rc;
    // Set only once the poll exists, so a failed creation leaves the interval running from the
    // previous poll.
    m_lastPollTime = now;
    *command = poll;
    return 0;
}

RCSTATUS CommandDispenser::CreateStatusPollCommand(ICommand **command)
{
    if (!command)
        return EINVAL;
    *command = nullptr;
    S88PollCommand *poll = new (std::nothrow) S88PollCommand(m_moduleCount, 1, m_pfnStatusCallback);
    if (!poll)
        return ENOMEM;
    *command = poll;
    return 0;
}
