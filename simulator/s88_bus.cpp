/*
 * Forms what a poll reads in layers: forced or tracked state, flicker over it and, in reset mode,
 * contacts held since their module was last read. follow has to record the edges before current or
 * observe reads at the same time.
 */
#include "s88_bus.h"

namespace vantro::sim {

Contacts S88Bus::unflickered(const Contacts &occupied) const
{
    Contacts c;
    for (size_t k = 0; k < c.size(); ++k)
        c[k] = force_[k] == Force::On || (force_[k] == Force::Track && occupied[k]);
    return c;
}

void S88Bus::follow(const Contacts &occupied, Nanos t)
{
    const Contacts base = unflickered(occupied);
    for (size_t k = 0; k < base.size(); ++k)
        flicker_[k].follow(base[k], t);
}

Contacts S88Bus::current(const Contacts &occupied, Nanos t) const
{
    Contacts c = unflickered(occupied);
    for (size_t k = 0; k < c.size(); ++k)
        c[k] = flicker_[k].read(c[k], t);
    return c;
}

void S88Bus::observe(const Contacts &touched, const Contacts &occupied, Nanos t)
{
    if (!resetMode_)
        return;
    Contacts seen = current(occupied, t);
    // Catches contacts a train touched but no longer occupies; forced ones ignore trains.
    for (size_t k = 0; k < seen.size(); ++k)
        if (force_[k] == Force::Track && touched[k])
            seen.set(k);
    held_ |= seen;
}

void S88Bus::setResetMode(bool on)
{
    // Setting the same mode again keeps the held contacts.
    if (on != resetMode_)
        held_.reset();
    resetMode_ = on;
}

uint16_t S88Bus::word(const Contacts &contacts, unsigned module)
{
    uint16_t w = 0;
    // Contact 1 lands in bit 15, contact 16 in bit 0.
    for (unsigned c = 1; c <= 16; ++c)
        if (contacts[module * 16 + c - 1])
            w |= static_cast<uint16_t>(1u << (16 - c));
    return w;
}

uint16_t S88Bus::read(unsigned module, const Contacts &occupied, Nanos t)
{
    if (module >= kModules)
        return 0;
    Contacts shown = current(occupied, t);
    // Reading uses up the module's held contacts, even those forced off and not shown.
    if (resetMode_) {
        for (unsigned k = module * 16; k < module * 16 + 16; ++k) {
            if (force_[k] != Force::Off && held_[k])
                shown.set(k);
            held_.reset(k);
        }
    }
    return word(shown, module);
}

void S88Bus::clear()
{
    force_.fill(Force::Track);
    flicker_.fill(ContactFlicker{});
    held_.reset();
    resetMode_ = false;
}

} // namespace vantro::sim
