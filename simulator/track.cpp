/*
 * Moves trains around the loop and works out which contacts they cover. advance() turns the time
 * since its last call into a distance and marks the whole stretch swept, so a contact crossed
 * between two calls is not missed. Stretches may run past either end of the loop; cover() folds
 * them back.
 */
#include "track.h"

#include <cmath>

namespace vantro::sim {

double Track::startPosition(unsigned id)
{
    // Just before the start of a contact section, clear of the one behind.
    double spot = static_cast<double>(((id + 31) % 32) * 8);
    // Id 1 gets 255.95 and id 2 gets 7.95; adding kLoop keeps the value positive for id 1.
    return std::fmod(spot - 0.05 + kLoop, kLoop);
}

Train &Track::train(unsigned id)
{
    auto it = trains_.find(id);
    if (it == trains_.end()) {
        Train t;
        t.front = startPosition(id);
        it = trains_.emplace(id, t).first;
    }
    return it->second;
}

void Track::cover(Contacts &contacts, double from, double to)
{
    if (to - from >= kLoop) {
        contacts.set();
        return;
    }
    for (double j = std::floor(from); j < to; j += 1.0) {
        // From 7.55 to 7.95 sets nothing: section 7 ends at 7.3 and section 8 is not reached.
        if (j + kContactLength > from) {
            long k = static_cast<long>(j) % 256;
            contacts.set(static_cast<size_t>(k < 0 ? k + 256 : k));
        }
    }
}

Contacts Track::advance(Nanos t, bool moving)
{
    Contacts touched;
    double seconds = started_ && t > time_ ? static_cast<double>(t - time_) / 1e9 : 0.0;
    started_ = true;
    if (t > time_)
        time_ = t;
    for (auto &[id, train] : trains_) {
        (void)id;
        // Speed 7 for 2 s gives 3 contacts.
        double distance = moving ? seconds * train.speed * kTopSpeed / 14.0 : 0.0;
        double front = train.front;
        if (train.forward) {
            cover(touched, front - kTrainLength, front + distance);
            front += distance;
        } else {
            cover(touched, front - kTrainLength - distance, front);
            front -= distance;
        }
        // fmod keeps the sign, so a train reversing past 0 needs kLoop added.
        front = std::fmod(front, kLoop);
        if (front < 0)
            front += kLoop;
        train.front = front;
    }
    return touched;
}

Contacts Track::occupied() const
{
    Contacts contacts;
    for (const auto &[id, train] : trains_) {
        (void)id;
        cover(contacts, train.front - kTrainLength, train.front);
    }
    return contacts;
}

} // namespace vantro::sim
