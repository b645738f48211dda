/*
 * Holds a contact's change back until it has lasted for that contact's delay. Both report() and
 * due() can let a waiting change through: report() when the next report of the same contact comes
 * after the deadline, due() when the caller's clock has reached it. next() gives the caller the
 * time for its timer.
 */
#include "layout/contact_debounce.h"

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
    return std::any_of(contacts_.begin() + 1, contacts_.end(), [](const Contact &c) {
        return c.delays.active.count() > 0 || c.delays.inactive.count() > 0;
    });
}

std::vector<ContactDebounce::Change> ContactDebounce::report(int address, bool value, Time at)
{
    // Holds up to two changes: a waiting one that has matured, then the reported one.
    std::vector<Change> changes;
    if (address < 1 || address > kContacts)
        return changes;
    Contact &c = contacts_[address];
    // With delays of 100 ms, set at 0 and free at 130 first passes set, then starts waiting for
    // free until 230. Without this step the free report would look like a flicker and the set
    // would be lost.
    if (c.pending && c.deadline <= at) {
        // It held for its delay before this report came.
        c.pending = false;
        c.shown = !c.shown;
        changes.push_back({address, c.shown});
    }
    if (value == c.shown) {
        if (c.pending) {
            c.pending = false;  // back before the delay ran out: a flicker
            ++dropped_;
        }
        return changes;
    }
    const Millis delay = value ? c.delays.active : c.delays.inactive;
    if (delay.count() <= 0) {
        c.pending = false;
        c.shown = value;
        changes.push_back({address, value});
    } else if (!c.pending) {
        // Only the first report starts the delay; repeats of the same value do not push the
        // deadline back.
        c.pending = true;
        c.deadline = at + delay;
    }
    return changes;
}

std::vector<ContactDebounce::Change> ContactDebounce::due(Time now)
{
    std::vector<std::pair<Time, int>> ready;
    for (int a = 1; a <= kContacts; ++a)
        if (contacts_[a].pending && contacts_[a].deadline <= now)
            ready.emplace_back(contacts_[a].deadline, a);
    // Collected by address, told by deadline; the stable sort leaves equal deadlines in address
    // order.
    std::stable_sort(ready.begin(), ready.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<Change> changes;
    for (const auto &[deadline, a] : ready) {
        (void)deadline;
        Contact &c = contacts_[a];
        c.pending = false;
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
