// The default track: a loop of 256 contact sections (16 S88 modules x 16 contacts) and the
// trains running on it.
//
// Positions are in contacts along the loop: contact k (module k / 16, contact k % 16 + 1)
// is the section [k, k + kContactLength); the gaps between sections are free track. A train
// covers [front - kTrainLength, front], so it can stand between two contacts. Speed step s
// moves it s * kTopSpeed / 14 contacts per second; forward is towards higher contacts.
#ifndef VANTRO_SIM_TRACK_H
#define VANTRO_SIM_TRACK_H

#include "serial_line.h"

#include <bitset>
#include <map>

namespace vantro::sim {

using Contacts = std::bitset<256>;

struct Train {
    unsigned speed = 0;  // 0..14
    bool forward = true;
    bool function = false;
    double front = 0;    // 0 <= front < 256
};

class Track {
public:
    static constexpr double kLoop = 256.0;
    static constexpr double kContactLength = 0.3;
    static constexpr double kTrainLength = 0.4;
    static constexpr double kTopSpeed = 3.0;

    // Moves every train from the last time to t when moving; returns the contacts that any
    // train touched on the way (including where it stands).
    Contacts advance(Nanos t, bool moving);
    // The train with this id, placed at its starting spot when first addressed: just before
    // position 8 * ((id - 1) % 32), so ids 1-32 stand half a module apart (id 1 before module 0
    // contact 1, id 2 before module 0 contact 9, id 17 before module 8 contact 1).
    Train &train(unsigned id);
    const std::map<unsigned, Train> &trains() const { return trains_; }
    Contacts occupied() const;
    void clear() { trains_.clear(); }

    static double startPosition(unsigned id);

private:
    static void cover(Contacts &contacts, double from, double to);

    std::map<unsigned, Train> trains_;
    Nanos time_ = 0;
    bool started_ = false;
};

} // namespace vantro::sim

#endif
