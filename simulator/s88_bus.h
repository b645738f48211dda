// The S88 feedback bus: 16 modules of 16 contacts, each following the track or forced
// set/free, with the interface's reset mode that holds an occupied contact until a poll
// has reported it.
#ifndef VANTRO_SIM_S88_BUS_H
#define VANTRO_SIM_S88_BUS_H

#include "track.h"

#include <array>
#include <cstdint>

namespace vantro::sim {

enum class Force { Track, On, Off };

class S88Bus {
public:
    static constexpr unsigned kModules = 16;

    void force(unsigned index, Force mode) { force_[index] = mode; }
    // The contacts' state now, given what the trains occupy.
    Contacts current(const Contacts &occupied) const;
    // Everything the contacts showed since the last call: held when reset mode is on.
    void observe(const Contacts &touched, const Contacts &occupied);
    void setResetMode(bool on);
    bool resetMode() const { return resetMode_; }
    // Word of module m (index 0-15) as a poll reports it; contact c is bit 16 - c. Reading
    // a module releases its held contacts. Modules beyond the bus read 0.
    uint16_t read(unsigned module, const Contacts &occupied);
    static uint16_t word(const Contacts &contacts, unsigned module);
    void clear();

private:
    std::array<Force, 256> force_{};
    Contacts held_;
    bool resetMode_ = false;
};

} // namespace vantro::sim

#endif
