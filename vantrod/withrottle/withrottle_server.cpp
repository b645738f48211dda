/*
 * Turns accepted sockets into phone sessions and turns changes in the layout model, the
 * automations and the polled line state into protocol lines for them. Power, turnout and route
 * news is broadcast, while a train's change goes only to the session entered in holders_. Commands
 * come the other way: sessions call driveSpeed, switchTurnout and setRoute, which pass them to the
 * model or the automations. speeds_ and shown_ are written before the model is called, because its
 * change notice can arrive inside that call and reads them.
 */
#include "withrottle_server.h"

#include "net/endpoint_text.h"

namespace vantrod::withrottle {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

net::Listener::Settings listening(const WiThrottleServer::Settings &s, std::function<size_t()> open)
{
    net::Listener::Settings l;
    l.open = std::move(open);
    l.endpoint = s.endpoint;
    l.allow = s.allow;
    l.name = "withrottle";
    l.most = s.maxSessions;
    l.mostPerPeer = s.maxPerPeer;
    l.counted = "phones";
    // The refusal carries its own newline because it does not pass through a session's send(),
    // which adds one to each line.
    l.refusal = [] { return messageLine("too many phones connected; try again later") + "\n"; };
    return l;
}

// Running is active; stopped and ended are inactive.
int routeState(AutomationStatus::State state)
{
    return state == AutomationStatus::State::Running ? 2 : 4;
}

} // namespace

// The listener is built from the member settings_, since the parameter has been moved from by
// then; settings_ therefore has to stay declared before listener_. The count it asks for is
// sessions_.size(), which falls again when a closing session calls remove().
WiThrottleServer::WiThrottleServer(asio::io_context &loop, LayoutModel &model, Settings settings,
                                   Automations *automations)
    : loop_(loop), model_(model), automations_(automations), settings_(std::move(settings)),
      listener_(loop, listening(settings_, [this] { return sessions_.size(); }),
                [this](tcp::socket socket, const tcp::endpoint &peer, net::PeerCount::Slot slot) {
                    accepted(std::move(socket), peer, std::move(slot));
                }),
      log_(loop, "withrottle", "sessions"), lineTimer_(loop), ignored_(loop, std::chrono::seconds(5))
{
    model_.subscribe(this);
    if (automations_ != nullptr)
        automations_->subscribe(this);
}

// Unsubscribes first, so that no change is delivered while the sessions are being closed.
WiThrottleServer::~WiThrottleServer()
{
    if (automations_ != nullptr)
        automations_->unsubscribe(this);
    model_.unsubscribe(this);
    closeSessions();
}

void WiThrottleServer::start()
{
    listener_.start();
    watchLine();
}

void WiThrottleServer::stopAccepting()
{
    listener_.stop();
}

void WiThrottleServer::closeSessions()
{
    // The cancelled wait ends with an error code, on which watchLine() does not run again.
    lineTimer_.cancel();
    for (const auto &s : sessions_.members())
        s->close(WiThrottleSession::Ending::Shutdown, "closed");
}

void WiThrottleServer::accepted(tcp::socket socket, const tcp::endpoint &peer, net::PeerCount::Slot slot)
{
    const uint64_t id = nextId_++;
    const std::string from = net::endpointText(peer);
    const bool logged = log_.admit(peer.address());
    auto session = std::make_shared<WiThrottleSession>(*this, std::move(socket), id, from, logged, std::move(slot));
    // Joined before start(), because the start's lines can already overflow the output limit and
    // close the session, and close() takes it out of the set through remove().
    sessions_.join(session);
    if (logged)
        logLine("withrottle session " + std::to_string(id) + " from " + from);
    session->start();
}

// holders_ keeps raw pointers, so whatever still names this session is cleared before the set lets
// go of it.
void WiThrottleServer::remove(const WiThrottleSession *session)
{
    for (WiThrottleSession *&h : holders_)
        if (h == session)
            h = nullptr;
    sessions_.leave(session);
}

// The older session ends as Dropped, so its trains are halted a little later, except those that a
// phone has taken by then.
void WiThrottleServer::identified(WiThrottleSession *session, const std::string &id)
{
    for (const auto &s : sessions_.members())
        if (s.get() != session && !s->closed() && s->hardwareId() == id)
            s->close(WiThrottleSession::Ending::Dropped, "replaced by a new connection from the same phone");
}

void WiThrottleServer::ignored(const std::string &what)
{
    ignored_.note("withrottle: ignored " + what);
}

// Clears the entry only while it still names this session; a late call from a former holder leaves
// the new one in place.
void WiThrottleServer::letGo(int id, const WiThrottleSession *session)
{
    if (holders_.at(id) == session)
        holders_.at(id) = nullptr;
}

// Polls lineDown and speaks only when its text changes, so a new reason while the line stays down
// is told too. Without a lineDown callback down_ stays empty and the line counts as up. Each run
// arms the next one.
void WiThrottleServer::watchLine()
{
    if (settings_.lineDown) {
        std::string now = settings_.lineDown();
        if (now != down_) {
            const bool wasDown = !down_.empty();
            down_ = now;
            if (!down_.empty()) {
                // The power, no longer known, is told by the model as it forgets it.
                broadcast(messageLine("the line to the layout is down: " + down_));
            } else if (wasDown) {
                broadcast(infoLine("the line to the layout is back; the power is not known until it is set"));
                broadcast(powerLine(model_.power()));
            }
        }
    }
    lineTimer_.expires_after(settings_.lineInterval);
    lineTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec)
            watchLine();
    });
}

void WiThrottleServer::broadcast(const std::string &line)
{
    sessions_.forEach([&](const std::shared_ptr<WiThrottleSession> &s) { s->send(line); });
}

std::vector<std::string> WiThrottleServer::startLines() const
{
    Start s;
    s.version = settings_.version;
    for (const LayoutFile::Train &t : model_.layout().trains)
        s.roster.push_back({t.name, t.id});
    // While the line is down a newly connected phone is told that the power is unknown, whatever
    // the model holds.
    s.power = down_.empty() ? model_.power() : std::nullopt;
    for (const LayoutFile::Element &e : model_.layout().elements)
        if (e.kind == LayoutFile::Kind::Turnout)
            s.turnouts.push_back({turnoutKey(e.id), e.name, turnoutState(e.id)});
    if (automations_ != nullptr)
        for (const AutomationStatus &a : automations_->list())
            s.routes.push_back({a.name, a.name, routeState(a.state)});
    s.webPort = settings_.webPort;
    s.heartbeatSeconds = settings_.heartbeatSeconds;
    return withrottle::startLines(s);
}

// Compares the names as listName() writes them, as that is the form a phone was shown and sends
// back. Of two trains with the same listed name the first wins.
int WiThrottleServer::rosterTrain(const std::string &name) const
{
    for (const LayoutFile::Train &t : model_.layout().trains)
        if (listName(t.name) == name)
            return t.id;
    return 0;
}

std::string WiThrottleServer::trainName(int id) const
{
    const LayoutFile::Train *t = model_.layout().train(id);
    return t != nullptr ? t->name : "";
}

int WiThrottleServer::trainSteps(int id) const
{
    const LayoutFile::Train *t = model_.layout().train(id);
    return t != nullptr && t->steps ? *t->steps : LayoutModel::kSteps;
}

// A name match decides at once, even against a number: with a signal named "7", the key "7" gives
// 0 although element 7 may be a turnout.
int WiThrottleServer::turnout(const std::string &key) const
{
    // By the file's name first, then by number.
    for (const LayoutFile::Element &e : model_.layout().elements)
        if (listName(e.name) == key)
            return e.kind == LayoutFile::Kind::Turnout ? e.id : 0;
    // One to three digits without a leading zero: "12" passes, "012" and "1000" do not. After this
    // check std::stoi can neither throw nor overflow.
    if (key.empty() || key.size() > 3 || key[0] == '0' ||
        key.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int id = std::stoi(key);
    if (!LayoutModel::validElement(id))
        return 0;
    const LayoutFile::Element *e = model_.layout().element(id);
    // A valid number that the layout file does not describe is accepted as a turnout; only an
    // element known to be something else is turned away.
    return e == nullptr || e->kind == LayoutFile::Kind::Turnout ? id : 0;
}

std::string WiThrottleServer::turnoutKey(int id) const
{
    const LayoutFile::Element *e = model_.layout().element(id);
    return e != nullptr ? e->name : std::to_string(id);
}

int WiThrottleServer::turnoutState(int id) const
{
    const int position = model_.element(id).position;
    if (position < 0)
        return 1;
    return position == model_.straightPosition(id) ? 2 : 4;
}

// A halted train gives -126. Otherwise the phone's own number is returned while the train keeps
// the setting it became: with 28 steps many of the 127 phone speeds share a setting, so converting
// back could show another number than the one chosen. Once something else changes v or vMax, the
// speed is worked out from the setting.
int WiThrottleServer::speedOf(int id) const
{
    const LayoutModel::Train &t = model_.train(id);
    if (t.initialised && t.driveMode == 2)
        return -126;
    const Speed &s = speeds_.at(id);
    if (s.v == t.v && s.vMax == t.vMax)
        return s.speed;
    return phoneSpeed(t.v, t.vMax);
}

bool WiThrottleServer::driveSpeed(int id, int speed, bool forward)
{
    const int steps = trainSteps(id);
    const int v = trainStep(speed, steps);
    // Kept to be put back on a refusal, since the train then still runs at its former setting.
    const Speed before = speeds_.at(id);
    speeds_.at(id) = {speed, v, steps};  // before the change is told
    if (model_.driveTrain(id, forward ? 1 : 0, v, steps, {}))
        return true;
    speeds_.at(id) = before;
    return false;
}

bool WiThrottleServer::switchTurnout(int id, int position)
{
    const int shown = shown_.at(id);
    // With 0 here layoutChanged() finds a difference even when the turnout stays: asked for closed
    // while closed, state 2 is compared with 0 and told, where it would match the old 2 and be
    // skipped. A refusal restores the old value.
    shown_.at(id) = 0;
    if (model_.switchElement(id, position, position, 1))
        return true;
    shown_.at(id) = shown;
    return false;
}

// '2' acts as a toggle and '4' stops. Without automations the list is empty, so the function
// returns at the "no route" answer before automations_ is used.
void WiThrottleServer::setRoute(WiThrottleSession &session, char action, const std::string &key)
{
    const AutomationStatus *found = nullptr;
    // found points into this copy, so the list has to live as long as found is used.
    std::vector<AutomationStatus> list;
    if (automations_ != nullptr)
        list = automations_->list();
    for (const AutomationStatus &a : list)
        if (listName(a.name) == key)
            found = &a;
    if (found == nullptr) {
        session.send(messageLine("no route " + printable(key, kMaxName) + " on this layout"));
        return;
    }
    // The state before the request, compared with the state after it at the end. A '4' for a
    // stopped route leaves both not running, so this phone alone gets its line; a successful start
    // differs and was broadcast by automationChanged().
    const bool running = found->state == AutomationStatus::State::Running;
    const std::string name = found->name;
    const Automations::Answer answer = action == '2' && !running ? automations_->start(name, session.asker())
                                                                 : automations_->stop(name, session.asker());
    switch (answer.outcome) {
    case Automations::Answer::Outcome::Unknown:
        session.send(messageLine("no route " + printable(key, kMaxName) + " on this layout"));
        return;
    case Automations::Answer::Outcome::Refused:
        session.send(messageLine("not done: " + (answer.reason.empty() ? std::string("refused")
                                                                         : oneLine(answer.reason, 400))));
        break;
    case Automations::Answer::Outcome::Done:
        break;
    }
    // A phone that asked for what already was, or was refused, is shown the state as it is
    // (a change was told to every phone as it happened).
    for (const AutomationStatus &a : automations_->list())
        if (a.name == name && (a.state == AutomationStatus::State::Running) == running)
            session.send(routeLine(routeState(a.state), a.name));
}

void WiThrottleServer::automationChanged(const AutomationStatus &status)
{
    broadcast(routeLine(routeState(status.state), status.name));
    // Only an automation that ended with an error gets a message; a plain stop or end shows in the
    // route line alone.
    if (status.state == AutomationStatus::State::Ended && !status.error.empty())
        broadcast(messageLine("route " + listName(status.name) + " ended: " + oneLine(status.error, 400)));
}

void WiThrottleServer::layoutChanged(const LayoutModel::Change &change)
{
    switch (change.group) {
    case LayoutModel::Group::Power:
        broadcast(powerLine(model_.power()));
        break;
    case LayoutModel::Group::Train:
        // A train has at most one holder, so no other phone needs the change.
        if (change.kind == LayoutModel::Kind::Set && holders_.at(change.id) != nullptr)
            holders_.at(change.id)->trainChanged(change.id);
        break;
    case LayoutModel::Group::Element: {
        if (change.kind != LayoutModel::Kind::Set)
            break;
        const LayoutFile::Element *e = model_.layout().element(change.id);
        const int state = turnoutState(change.id);
        // An element missing from the layout file is treated as a turnout, as in turnout(). A
        // state equal to the one last told is skipped, which keeps repeated reports from reaching
        // the phones.
        if ((e != nullptr && e->kind != LayoutFile::Kind::Turnout) || shown_.at(change.id) == state)
            break;
        shown_.at(change.id) = state;
        broadcast(turnoutLine(state, turnoutKey(change.id)));
        break;
    }
    case LayoutModel::Group::Contact:
        break;
    }
}

} // namespace vantrod::withrottle
