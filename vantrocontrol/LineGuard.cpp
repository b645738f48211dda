/*
 * Works out what must go ahead of client commands from a few flags and the address of the probe
 * handed out. NextCommand gives a probe until one is answered, then a solenoid-off while the
 * solenoid may be on, then null. The flags move on when the caller reports sent bytes,
 * completions, unanswered probes and lost framing. No lock guards them.
 */
#include "LineGuard.h"

#include <cerrno>
#include <new>

#include "InterlockedCommandQueue.h"
#include "S88PollCommand.h"
#include "SimpleCommand.h"

namespace {
constexpr unsigned char kSwitchStraight = 0x21;
constexpr unsigned char kSwitchRound = 0x22;
} // namespace

LineGuard::LineGuard(InterlockedCommandQueue *commandQueue, unsigned long moduleCount,
                     PFN_RAIL_STATUS_CALLBACK pfnStatusCallback)
    : m_pCommandQueue(commandQueue), m_moduleCount(moduleCount),
      m_pfnStatusCallback(pfnStatusCallback), m_pProbe(nullptr), m_framed(false),
      m_solenoidMayBeOn(true), m_afterSwitchingWord(false), m_unansweredProbes(0)
{
}

RCSTATUS LineGuard::NextCommand(ICommand **command)
{
    if (!command)
        return EINVAL;
    *command = nullptr;
    if (!m_framed) {
        S88PollCommand *probe =
            new (std::nothrow) S88PollCommand(m_moduleCount, 1, m_pfnStatusCallback);
        if (!probe)
            return ENOMEM;
        // Kept for comparing addresses, not for ownership; it must be reset before the probe is
        // deleted, or a later command at the same address could pass for it.
        m_pProbe = probe;
        *command = probe;
        return 0;
    }
    if (!m_solenoidMayBeOn)
        return 0;
    // After a client's switching word, the solenoid-off queued for it keeps its completion; a
    // queue that fails to answer leaves the guard's. The start's is the guard's own.
    if (m_afterSwitchingWord) {
        ICommand *queued = nullptr;
        if (m_pCommandQueue->TakeSolenoidOff(&queued) == 0 && queued) {
            *command = queued;
            return 0;
        }
        // TakeSolenoidOff can return an error and still have taken a command out; with null this
        // does nothing.
        delete queued;
    }
    SimpleCommand *off = new (std::nothrow) SimpleCommand(kSolenoidOff, nullptr, 0);
    if (!off)
        return ENOMEM;
    *command = off;
    return 0;
}

void LineGuard::ByteSent(unsigned long index, bool last, unsigned char byte)
{
    if (index != 0)
        return;
    // For 0x21 0x05 the first byte arrives with last false and sets both flags; the second has
    // index 1 and is ignored above.
    if (!last && (byte == kSwitchStraight || byte == kSwitchRound)) {
        m_solenoidMayBeOn = true;
        m_afterSwitchingWord = true;
    } else if (last && byte == kSolenoidOff) {
        m_solenoidMayBeOn = false;
        m_afterSwitchingWord = false;
    }
}

void LineGuard::Completed(const ICommand *command)
{
    if (!IsProbe(command))
        return;
    m_pProbe = nullptr;
    m_framed = true;
}

void LineGuard::LoseFraming()
{
    m_framed = false;
    m_unansweredProbes = 0;
}

bool LineGuard::ProbeUnanswered()
{
    // With kMaxProbes at 3, the first two misses return true and the third false.
    if (++m_unansweredProbes >= kMaxProbes)
        return false;
    m_pProbe = nullptr;
    // The poll byte may have completed a switching word.
    m_solenoidMayBeOn = true;
    return true;
}
