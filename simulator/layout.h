// What the central interface controls: track power, the trains, the solenoid elements
// (switches and signals) and the S88 bus.
#ifndef VANTRO_SIM_LAYOUT_H
#define VANTRO_SIM_LAYOUT_H

#include "s88_bus.h"
#include "track.h"

#include <map>

namespace vantro::sim {

struct Element {
    bool straight = true;
    bool solenoidOn = false;
    Nanos onSince = 0;
    Nanos lastOnFor = 0;
};

class Layout {
public:
    // Brings trains and contacts to time t (t never goes back).
    void advance(Nanos t);
    Nanos time() const { return time_; }

    void setPower(bool on) { power_ = on; }
    bool power() const { return power_; }
    void setRunning(bool running) { running_ = running; }
    bool running() const { return running_; }

    // Speed step 0-14; speed 15 reverses the train and stops it.
    void setTrain(unsigned id, unsigned speed, bool function);
    // Energises the element's solenoid towards straight/green or round/red.
    void switchElement(unsigned id, bool straight);
    // Switches every energised solenoid off; returns how many were on.
    unsigned solenoidsOff();

    Track &track() { return track_; }
    S88Bus &bus() { return bus_; }
    const std::map<unsigned, Element> &elements() const { return elements_; }
    Contacts contactsNow() const { return bus_.current(track_.occupied(), time_); }
    uint16_t readModule(unsigned module) { return bus_.read(module, track_.occupied(), time_); }
    void reset();

private:
    Track track_;
    S88Bus bus_;
    std::map<unsigned, Element> elements_;
    bool power_ = true;
    bool running_ = true;
    Nanos time_ = 0;
};

} // namespace vantro::sim

#endif
