/*
 * Turns a contact's clean state into a bouncing, dropping one, computed from the time since the
 * last edge that follow recorded.
 */
#include "contact_flicker.h"

namespace vantro::sim {

void ContactFlicker::follow(bool base, Nanos t)
{
    if (base != base_) {
        base_ = base;
        since_ = t;
        edged_ = true;
    }
}

bool ContactFlicker::read(bool base, Nanos t) const
{
    if (!settings_.any() || base != base_ || !edged_)
        return base;
    const Nanos dt = t - since_;
    const Nanos bounce = settings_.bounce;
    // With a bounce of 300, reads are inverted from 100 up to 199.
    if (dt < bounce)
        return dt >= bounce / 3 && dt < 2 * (bounce / 3) ? !base : base;
    if (base && settings_.drop > 0 && settings_.period > settings_.drop)
        return (dt - bounce) % settings_.period < settings_.period - settings_.drop;
    return base;
}

} // namespace vantro::sim
