/*
 * Keeps the daemon's picture of power, trains, elements and contacts, and tells listeners when it
 * changes. A command that needs the line goes to line_ first; the state is written once the line
 * accepts it, and notify() runs last, so listeners read the new values. Contact reports take the
 * opposite path, from the line into contacts_. Ids index the arrays through at(), which throws
 * when they are beyond the array.
 */
#include "layout/layout_model.h"

#include <algorithm>

namespace vantrod {

// The clamp keeps contactCount() at 256 or less, the last index of contacts_.
LayoutModel::LayoutModel(LayoutLine &line, int modules)
    : line_(line), modules_(std::clamp(modules, 0, 16))
{
}

void LayoutModel::subscribe(Listener *listener)
{
    listeners_.push_back(listener);
}

// Removes one entry per call, so a listener subscribed twice stays subscribed once. During a
// notification the slot is only nulled: erasing it would shift later listeners under notify()'s
// index and leave its count past the end.
void LayoutModel::unsubscribe(Listener *listener)
{
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end())
        return;
    if (notifying_ > 0) {
        *it = nullptr;  // compacted once the notification is over
        removed_ = true;
    } else {
        listeners_.erase(it);
    }
}

// Nests when a listener changes the model from layoutChanged; only the outermost call compacts the
// list.
void LayoutModel::notify(Group group, Kind kind, int id)
{
    Change change{group, kind, id};
    ++notifying_;
    // Fixed before the loop so that listeners added meanwhile wait for the next change. Indexing
    // survives the reallocation a push_back may cause, where an iterator would not.
    size_t count = listeners_.size();
    for (size_t i = 0; i < count; ++i) {
        if (listeners_[i] != nullptr)
            listeners_[i]->layoutChanged(change);
    }
    if (--notifying_ == 0 && removed_) {
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), nullptr), listeners_.end());
        removed_ = false;
    }
}

int LayoutModel::speedStep(int v, int vMax)
{
    if (v <= 0 || vMax <= 0)
        return 0;
    if (v >= vMax)
        return kSteps;
    // Adding vMax before dividing by 2 * vMax rounds to nearest: 50 of 100 gives 1500 / 200 = 7.
    // For 1 of 100 the result is 0, which the clamp lifts to 1.
    long long scaled = (static_cast<long long>(v) * kSteps * 2 + vMax) / (2LL * vMax);
    return static_cast<int>(std::clamp(scaled, 1LL, static_cast<long long>(kSteps)));
}

bool LayoutModel::setPower(bool on)
{
    bool ok = on ? line_.go() : line_.stop();
    if (!ok)
        return false;
    power_ = on;
    notify(Group::Power, Kind::Set, 0);
    return true;
}

void LayoutModel::forgetPower()
{
    if (!power_)
        return;
    power_.reset();
    notify(Group::Power, Kind::Set, 0);
}

void LayoutModel::initTrain(int id, const std::string &protocol, const std::vector<std::string> &params)
{
    Train &t = trains_.at(id);
    t.initialised = true;
    t.protocol = protocol;
    t.params = params;
    notify(Group::Train, Kind::Init, id);
}

bool LayoutModel::driveTrain(int id, int driveMode, int v, int vMax, const std::vector<bool> &functions)
{
    Train &t = trains_.at(id);
    bool wasKnown = t.initialised;
    // functions[0] exists even before the first drive: the list starts with one entry and is never
    // replaced by an empty one.
    bool f0 = functions.empty() ? t.functions[0] : functions[0];
    bool halt = driveMode == 2;  // with priority, keeping the direction
    bool reverse = !halt && (driveMode == 1) != t.forward;
    int step = halt ? 0 : speedStep(v, vMax);
    if (!line_.drive(id, reverse, step, f0, halt))
        return false;
    if (reverse)
        t.forward = !t.forward;
    t.step = step;
    t.driveMode = driveMode;
    t.v = halt ? 0 : v;  // halted, whatever speed came with it
    t.vMax = vMax;
    if (!functions.empty())
        t.functions = functions;
    // Init is reported before Set, with the new speed and direction already stored.
    if (!wasKnown) {
        t.initialised = true;
        t.protocol = kDefaultProtocol;
        t.params.clear();
        notify(Group::Train, Kind::Init, id);
    }
    notify(Group::Train, Kind::Set, id);
    return true;
}

// Direction, speed and functions outlive the term, so a later drive still reverses correctly.
void LayoutModel::termTrain(int id)
{
    Train &t = trains_.at(id);
    if (!t.initialised)
        return;
    t.initialised = false;
    t.protocol.clear();
    t.params.clear();
    notify(Group::Train, Kind::Term, id);
}

void LayoutModel::initElement(int id, const std::string &protocol)
{
    Element &e = elements_.at(id);
    e.initialised = true;
    e.protocol = protocol;
    notify(Group::Element, Kind::Init, id);
}

bool LayoutModel::switchElement(int id, int position, int port, int value)
{
    Element &e = elements_.at(id);
    if (!line_.setElement(id, position == 0))
        return false;
    bool wasKnown = e.initialised;
    e.position = position;
    e.port = port;
    e.value = value;
    if (!wasKnown) {
        e.initialised = true;
        e.protocol = kDefaultProtocol;
        notify(Group::Element, Kind::Init, id);
    }
    notify(Group::Element, Kind::Set, id);
    return true;
}

// Leaves position alone, so it may still be -1 afterwards.
void LayoutModel::acknowledgeElement(int id, int port, int value)
{
    Element &e = elements_.at(id);
    bool wasKnown = e.initialised;
    e.port = port;
    e.value = value;
    if (!wasKnown) {
        e.initialised = true;
        e.protocol = kDefaultProtocol;
        notify(Group::Element, Kind::Init, id);
    }
    notify(Group::Element, Kind::Set, id);
}

void LayoutModel::termElement(int id)
{
    Element &e = elements_.at(id);
    if (!e.initialised)
        return;
    e.initialised = false;
    e.protocol.clear();
    notify(Group::Element, Kind::Term, id);
}

void LayoutModel::contactChanged(int module, int contact, bool value)
{
    if (module < 0 || module > 15 || contact < 1 || contact > 16)
        return;
    // Module 2, contact 3 becomes address 35.
    int address = module * 16 + contact;
    unsigned char v = value ? 1 : 0;
    if (contacts_[address] == v)
        return;
    contacts_[address] = v;
    // Contacts beyond the modules in use are stored but not reported.
    if (validContact(address))
        notify(Group::Contact, Kind::Set, address);
}

} // namespace vantrod
