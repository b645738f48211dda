// The layout's state as the daemon knows it, shared by every front end.
//
// One LayoutModel lives on the event loop's thread; every member is called on
// that thread only (the engine's contact reports are posted into the loop and
// arrive through contactChanged). Each change goes out to the line through a
// LayoutLine and is then reported to every subscribed Listener, synchronously
// and in the order the changes happened; a listener reads the new state from
// the model inside layoutChanged.
#ifndef VANTROD_LAYOUT_MODEL_H
#define VANTROD_LAYOUT_MODEL_H

#include "layout/layout_file.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrod {

// The commands the layout takes (libvantro in the daemon, a fake in tests).
// Each returns true when the command was queued.
class LayoutLine {
public:
    virtual ~LayoutLine() = default;
    virtual bool go() = 0;                       // power on, no priority
    virtual bool stop() = 0;                     // power off, with priority
    virtual bool setTrain(int id, int step, bool function, bool priority) = 0;
    virtual bool reverseTrain(int id, bool function) = 0;
    virtual bool setElement(int id, bool straight) = 0;  // then the solenoid off
    // A train's setting as one: the direction command first where reverse, then the
    // speed step (with priority for a halt). A line that queues may merge it with the
    // train's setting still waiting.
    virtual bool drive(int id, bool reverse, int step, bool function, bool priority)
    {
        if (reverse && !reverseTrain(id, function))
            return false;
        return setTrain(id, step, function, priority);
    }
    // After a refusal: true when the line only had no room (try again shortly), false
    // when it cannot take commands at all.
    virtual bool lastRefusalBusy() const { return false; }
};

class LayoutModel {
public:
    static constexpr int kTrains = 80;      // trains 1..80
    static constexpr int kElements = 255;   // elements 1..255
    static constexpr int kSteps = 14;       // speed steps 0..14
    static constexpr const char *kDefaultProtocol = "P";  // given to devices a front end uses without INIT

    struct Train {
        bool initialised = false;
        std::string protocol;               // as the client named it at INIT
        std::vector<std::string> params;    // the rest of the INIT line
        bool forward = true;                // the direction the layout drives it
        int driveMode = 1;                  // as last set: 0 back, 1 forward, 2 emergency halt
        int v = 0, vMax = kSteps;           // speed as last requested (0 after a halt)
        int step = 0;                       // speed step sent to the layout (0..14)
        std::vector<bool> functions{false}; // f0 (the train's function), f1.. kept only
    };
    struct Element {
        bool initialised = false;
        std::string protocol;
        int position = -1;                  // -1 unknown, 0 straight/green, 1 round/red
        int port = 0, value = 0;            // the last port and value set by a client
    };

    enum class Group { Power, Train, Element, Contact };
    enum class Kind { Init, Set, Term };
    struct Change {
        Group group;
        Kind kind;
        int id;  // train 1..80, element 1..255, contact address 1..16*modules; 0 for power
    };

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void layoutChanged(const Change &change) = 0;
    };

    LayoutModel(LayoutLine &line, int modules);

    // Listeners may subscribe and unsubscribe at any time, also inside layoutChanged
    // (one subscribed then gets the next change, not the current one).
    void subscribe(Listener *listener);
    void unsubscribe(Listener *listener);

    // The layout file's names and settings (none until given); set before the front
    // ends start.
    void setLayout(LayoutFile layout) { layout_ = std::move(layout); }
    const LayoutFile &layout() const { return layout_; }
    // The position (0 or 1) that is straight/green for the element: the file's, else 0.
    int straightPosition(int id) const
    {
        const LayoutFile::Element *e = layout_.element(id);
        return e != nullptr ? e->straight : 0;
    }

    // Reading.
    // Unknown (empty) until a front end sets it: nothing on the line reports it.
    std::optional<bool> power() const { return power_; }
    const Train &train(int id) const { return trains_.at(id); }        // 1..kTrains
    const Element &element(int id) const { return elements_.at(id); }  // 1..kElements
    int contactCount() const { return modules_ * 16; }
    bool contact(int address) const { return contacts_.at(address) != 0; }  // 1..contactCount()
    static bool validTrain(int id) { return id >= 1 && id <= kTrains; }
    static bool validElement(int id) { return id >= 1 && id <= kElements; }
    bool validContact(int address) const { return address >= 1 && address <= contactCount(); }

    // Changing. Each returns false when the layout refused the command (the state
    // is then left as it was and nobody is told); ids must be valid.
    // lastRefusalBusy() then tells whether the line only had no room for it.
    bool setPower(bool on);                 // off goes out with priority
    // The line went down: the layout's power is not known until a front end sets it.
    // Listeners are told (a power change with power() empty).
    void forgetPower();
    bool lastRefusalBusy() const { return line_.lastRefusalBusy(); }
    // INIT: marks the train known, keeps its driving state.
    void initTrain(int id, const std::string &protocol, const std::vector<std::string> &params);
    // Drives: driveMode 0/1 sets the direction (reversing first where it differs) and
    // the step from v/vMax; 2 halts the train with priority. functions[0] is f0;
    // an empty list keeps the train's functions. Initialises an unknown train.
    bool driveTrain(int id, int driveMode, int v, int vMax, const std::vector<bool> &functions);
    void termTrain(int id);
    void initElement(int id, const std::string &protocol);
    // Switches to a position (0 straight/green, 1 round/red); port and value are what
    // the client sent, reported back as they are. Initialises an unknown element.
    bool switchElement(int id, int position, int port, int value);
    // Takes port and value without a command to the layout (a coil released).
    void acknowledgeElement(int id, int port, int value);
    void termElement(int id);
    // From the engine's contact callback: module 0..15, contact 1..16.
    void contactChanged(int module, int contact, bool value);

    // The layout's speed step for v of vMax: rounded, any v > 0 at least 1.
    static int speedStep(int v, int vMax);

private:
    void notify(Group group, Kind kind, int id);

    LayoutLine &line_;
    int modules_;
    LayoutFile layout_;
    std::optional<bool> power_;
    std::array<Train, kTrains + 1> trains_{};
    std::array<Element, kElements + 1> elements_{};
    std::array<unsigned char, 16 * 16 + 1> contacts_{};
    std::vector<Listener *> listeners_;
    int notifying_ = 0;
    bool removed_ = false;
};

} // namespace vantrod

#endif
