// What the line owes the layout ahead of any client command, whatever the interface holds.
//
// A new pump cannot know whether the interface still holds the first byte of a word an
// earlier engine (or process) sent, nor whether a solenoid was left on. So it first probes
// with the all-modules poll 0x80 | n: an interface that holds nothing answers it; one that
// holds a first byte X takes the poll byte as the word's second and answers nothing, which
// makes the word X, 0x80 | n: a train address above 128 (no train) or element 128 + n
// switched, which the layout must leave unused. Probes go until one is answered; then the
// interface is known to hold no half word and a solenoid-off goes out, for whatever an
// earlier engine or the probe itself may have switched. From then on every switching word
// (0x21 or 0x22 first) is followed at the first chance by a solenoid-off: the one queued
// for it, taken forward, or the guard's own when none waits (a cleared queue).
//
// Built with its module, for the module's one pump; pump thread only.
#pragma once

#include "ICommand.h"

class InterlockedCommandQueue;

class LineGuard {
public:
    // Probes that go unanswered before the line counts as not answering polls.
    static constexpr unsigned kMaxProbes = 3;
    static constexpr unsigned char kSolenoidOff = 0x20;

    LineGuard(InterlockedCommandQueue *commandQueue, unsigned long moduleCount,
              PFN_RAIL_STATUS_CALLBACK pfnStatusCallback);
    LineGuard(const LineGuard &) = delete;
    LineGuard &operator=(const LineGuard &) = delete;

    // The command the line owes before any other, or null when it owes none; the caller owns
    // it.
    RCSTATUS NextCommand(ICommand **command);
    // Byte `index` of `command` went to the UART; last: it was the command's last.
    void ByteSent(unsigned long index, bool last, unsigned char byte);
    // `command` is complete (told before it is deleted).
    void Completed(const ICommand *command);
    // The probe under way was not answered: true when another probe follows (the caller then
    // drops this one), false when the probes are used up.
    bool ProbeUnanswered();

    // What the interface holds is no longer known (a word left half sent): probe again.
    void LoseFraming();

    bool IsProbe(const ICommand *command) const { return command && command == m_pProbe; }
    // Until a probe is answered the interface may hold half a word.
    bool Framed() const { return m_framed; }
    bool OwesSolenoidOff() const { return m_framed && m_solenoidMayBeOn; }

private:
    InterlockedCommandQueue *m_pCommandQueue;
    unsigned long m_moduleCount;
    PFN_RAIL_STATUS_CALLBACK m_pfnStatusCallback;
    const ICommand *m_pProbe;  // the probe handed out and not yet completed or dropped
    bool m_framed;
    bool m_solenoidMayBeOn;
    bool m_afterSwitchingWord;  // a client's switching word is what may have left it on
    unsigned m_unansweredProbes;
};
