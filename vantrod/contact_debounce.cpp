/*
 * Holds a contact's change back until it has lasted for that contact's delay. report() passes a
 * change at once, starts a deadline or cancels one; due() later passes on the changes whose
 * deadline has come, and next() tells the caller when to ask again.
 */
#include "contact_debounce.h"

#include <algorithm>

namespace vantrod {

ContactDebounce::ContactDebounce(Delays every)
{
    for (Contact &c : contacts_)
        c.delays = every;
}

void ContactDebounce::setDelays(int address, Delays delays)
{
    contacts_.at(address).delays = delays;
}

ContactDebounce::Delays ContactDebounce::delays(int address) const
{
    return contacts_.at(address).delays;
}

bool ContactDebounce::any() const
{
    // Slot 0 is left out because addresses begin at 1.
    return std::any_of(contacts_.begin() + 1, contacts_.end(), [](const Contact &c) {
        return c.delays.active.count() > 0 || c.delays.inactive.count() > 0;
    });
}

std::optional<ContactDebounce::Change> ContactDebounce::report(int address, bool value, Time at)
{
    if (address < 1 || address > kContacts)
        return std::nullopt;
    Contact &c = contacts_[address];
    if (value == c.shown) {
        c.pending = false;  // back before the delay ran out: a flicker
        return std::nullopt;
    }
    const Millis delay = value ? c.delays.active : c.delays.inactive;
    if (delay.count() <= 0) {
        c.pending = false;
        c.shown = value;
        return Change{address, value};
    }
    // A repeated report keeps the first deadline: with a delay of 100 ms, set at 0 and again at 60
    // still falls due at 100.
    if (!c.pending) {
        c.pending = true;
        c.deadline = at + delay;
    }
    return std::nullopt;
}

std::vector<ContactDebounce::Change> ContactDebounce::due(Time now)
{
    std::vector<std::pair<Time, int>> ready;
    for (int a = 1; a <= kContacts; ++a)
        if (contacts_[a].pending && contacts_[a].deadline <= now)
            ready.emplace_back(contacts_[a].deadline, a);
    // Collected by address, told by deadline; changes due at the same moment stay in address
    // order.
    std::stable_sort(ready.begin(), ready.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<Change> changes;
    for (const auto &[deadline, a] : ready) {
        (void)deadline;
        Contact &c = contacts_[a];
        c.pending = false;
        // Only the opposite of shown can be pending, so the flip yields the waiting value.
        c.shown = !c.shown;
        changes.push_back({a, c.shown});
    }
    return changes;
}

std::optional<ContactDebounce::Time> ContactDebounce::next() const
{
    std::optional<Time> earliest;
    for (int a = 1; a <= kContacts; ++a)
        if (contacts_[a].pending && (!earliest || contacts_[a].deadline < *earliest))
            earliest = contacts_[a].deadline;
    return earliest;
}

} // namespace vantrod
