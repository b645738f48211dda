/*
 * Keeps trains, contacts and solenoids on one clock: advance moves the track, then passes its
 * occupancy to the bus, and solenoid on-times are measured with the time it last reached.
 */
#include "layout.h"

namespace vantro::sim {

void Layout::advance(Nanos t)
{
    if (t < time_)
        t = time_;
    Contacts touched = track_.advance(t, power_ && running_);
    const Contacts occupied = track_.occupied();
    // Goes before observe, which reads through the flicker and needs any edge at t recorded.
    bus_.follow(occupied, t);
    bus_.observe(touched, occupied, t);
    time_ = t;
}

void Layout::setTrain(unsigned id, unsigned speed, bool function)
{
    Train &train = track_.train(id);
    train.function = function;
    if (speed >= 15) {
        train.forward = !train.forward;
        train.speed = 0;
    } else {
        train.speed = speed;
    }
}

void Layout::switchElement(unsigned id, bool straight)
{
    Element &e = elements_[id];
    e.straight = straight;
    // Switching an element already energised keeps its first start time.
    if (!e.solenoidOn)
        e.onSince = time_;
    e.solenoidOn = true;
}

unsigned Layout::solenoidsOff()
{
    unsigned n = 0;
    for (auto &[id, e] : elements_) {
        (void)id;
        if (e.solenoidOn) {
            e.solenoidOn = false;
            e.lastOnFor = time_ - e.onSince;
            ++n;
        }
    }
    return n;
}

void Layout::reset()
{
    track_.clear();
    bus_.clear();
    elements_.clear();
    power_ = true;
    running_ = true;
}

} // namespace vantro::sim
