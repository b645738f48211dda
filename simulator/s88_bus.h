// The S88 feedback bus: 16 modules of 16 contacts, each following the track or forced
// set/free and flickering where told to, with the interface's reset mode that holds an occupied contact until a poll
// has reported it.
#ifndef VANTRO_SIM_S88_BUS_H
#define VANTRO_SIM_S88_BUS_H

#include "contact_flicker.h"
#include "track.h"

#include <array>
#include <cstdint>

namespace vantro::sim {

enum class Force { Track, On, Off };

class S88Bus {
public:
    static constexpr unsigned kModules = 16;

    void force(unsigned index, Force mode) { force_[index] = mode; }
    void setFlicker(unsigned index, const FlickerSettings &settings) { flicker_[index].set(settings); }
    const FlickerSettings &flicker(unsigned index) const { return flicker_[index].settings(); }
    // The contacts' own state at t (what the trains occupy and the forcing), before their
    // flicker: starts each edge's bounce. t never goes back.
    void follow(const Contacts &occupied, Nanos t);
    // The contacts' state at t, given what the trains occupy.
    Contacts current(const Contacts &occupied, Nanos t) const;
    // Everything the contacts showed since the last call: held when reset mode is on.
    void observe(const Contacts &touched, const Contacts &occupied, Nanos t);
    void setResetMode(bool on);
    bool resetMode() const { return resetMode_; }
    // Word of module m (index 0-15) as a poll reports it; contact c is bit 16 - c. Reading
    // a module releases its held contacts. Modules beyond the bus read 0.
    uint16_t read(unsigned module, const Contacts &occupied, Nanos t);
    static uint16_t word(const Contacts &contacts, unsigned module);
    void clear();

private:
    Contacts unflickered(const Contacts &occupied) const;

    std::array<Force, 256> force_{};
    std::array<ContactFlicker, 256> flicker_{};
    Contacts held_;
    bool resetMode_ = false;
};

} // namespace vantro::sim

#endif
