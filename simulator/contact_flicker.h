// A contact that flickers as dirty wheels and rails make it: while it reads set, it drops
// to free for a while at a steady rate, and each arrival and departure bounces once
// (set, free for a third of the bounce time, set; and the other way round) before it
// settles. Times are simulated time; what it reads is a pure function of the time since
// its last edge.
#ifndef VANTRO_SIM_CONTACT_FLICKER_H
#define VANTRO_SIM_CONTACT_FLICKER_H

#include "serial_line.h"

namespace vantro::sim {

struct FlickerSettings {
    Nanos drop = 0;    // how long each drop lasts; 0: no drops
    Nanos period = 0;  // from one drop to the next (drop < period)
    Nanos bounce = 0;  // how long an edge bounces; 0: clean edges
    bool any() const { return (drop > 0 && period > 0) || bounce > 0; }
};

class ContactFlicker {
public:
    void set(const FlickerSettings &settings) { settings_ = settings; }
    const FlickerSettings &settings() const { return settings_; }
    // The contact's own state (without flicker) at time t, t never going back: a change
    // starts the bounce and the count of the drops.
    void follow(bool base, Nanos t);
    // What the contact reads at t for its own state base, once followed up to t.
    bool read(bool base, Nanos t) const;

private:
    FlickerSettings settings_;
    bool base_ = false;
    Nanos since_ = 0;  // of the last edge
    bool edged_ = false;
};

} // namespace vantro::sim

#endif
