// Debounce of the engine's contact reports: a contact counts as set once it has read
// set for its active delay, and as free once it has read free for its inactive delay.
// A report that returns to what counts before the delay has run out is dropped. Times
// are those of the engine's reports, so a change that holds is let through exactly its
// delay after the engine saw it. Pure: the caller brings the clock and the timer.
#ifndef VANTROD_CONTACT_DEBOUNCE_H
#define VANTROD_CONTACT_DEBOUNCE_H

#include <array>
#include <chrono>
#include <optional>
#include <vector>

namespace vantrod {

class ContactDebounce {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Millis = std::chrono::milliseconds;
    static constexpr int kContacts = 16 * 16;  // addresses 1..kContacts

    struct Delays {
        Millis active{0};    // free -> set
        Millis inactive{0};  // set -> free
    };
    struct Change {
        int address;
        bool value;
    };

    ContactDebounce() : ContactDebounce(Delays{Millis(0), Millis(0)}) {}
    explicit ContactDebounce(Delays every);
    // This contact's own delays in place of the common ones. address 1..kContacts.
    void setDelays(int address, Delays delays);
    Delays delays(int address) const;
    // Whether any contact has a delay (else every report passes at once).
    bool any() const;

    // The engine reported address as value at time at (never before the contact's last
    // report): the changes to pass on now. A change whose delay ran out by at passes
    // first, then this one where it needs no delay. Reports out of range are dropped.
    std::vector<Change> report(int address, bool value, Time at);
    // The changes whose delay ran out by now, the earliest first.
    std::vector<Change> due(Time now);
    // When the next delay runs out, if one runs.
    std::optional<Time> next() const;
    // What counts for the contact now.
    bool value(int address) const { return contacts_.at(address).shown; }
    // Changes that went back before their delay ran out, since the start.
    unsigned long long dropped() const { return dropped_; }

private:
    struct Contact {
        Delays delays;
        bool shown = false;    // what has been passed on
        bool pending = false;  // the other value is waiting for its delay
        Time deadline{};
    };
    std::array<Contact, kContacts + 1> contacts_;
    unsigned long long dropped_ = 0;
};

} // namespace vantrod

#endif
