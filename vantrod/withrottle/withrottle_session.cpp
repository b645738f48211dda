/*
 * Runs one phone's connection: the bytes read are cut into lines, line() sorts the commands, and
 * those for a throttle go on to acquire, release or act. Whatever the phone is told leaves through
 * send(), which queues text behind a single running write. held_ lists the trains this phone
 * controls with the state last shown to it, and has to agree with the server's holder table. Model
 * changes come back through trainChanged(), which sends just the differences. close() takes effect
 * once; a dropped connection has its trains halted, while a quit or shutdown leaves them as they
 * are.
 */
#include "withrottle_session.h"

#include "log.h"
#include "withrottle_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

namespace vantrod::withrottle {

namespace asio = boost::asio;
using asio::ip::tcp;
using Kind = TrainAction::Kind;

namespace {

// The function keys a throttle shows; the layout has one, F0.
const int kFunctionKeys = 29;

} // namespace

WiThrottleSession::WiThrottleSession(WiThrottleServer &server, tcp::socket socket, uint64_t id, std::string peer,
                                     bool logged, net::PeerCount::Slot slot)
    : server_(server), socket_(std::move(socket)), nameTimer_(server.loop()), heartbeatTimer_(server.loop()), id_(id),
      peer_(std::move(peer)), logged_(logged), slot_(std::move(slot))
{
}

// Names the phone to the automations; until an N line has come there is only the peer's address to
// give.
std::string WiThrottleSession::asker() const
{
    return "withrottle " + (named_ ? name_ + " (" + peer_ + ")" : peer_);
}

std::string WiThrottleSession::who() const
{
    return "session " + std::to_string(id_) + " (" + (named_ ? name_ : peer_) + ")";
}

// Needs the session to be owned by a shared_ptr already, since the handlers keep it alive through
// shared_from_this(). The start's lines are queued before the first read, so they precede the
// answer to any command.
void WiThrottleSession::start()
{
    for (const std::string &l : server_.startLines())
        send(l);
    const std::chrono::milliseconds timeout = server_.settings().nameTimeout;
    // A timeout of 0 sets no deadline for the name.
    if (timeout.count() > 0) {
        nameTimer_.expires_after(timeout);
        nameTimer_.async_wait([self = shared_from_this(), timeout](boost::system::error_code ec) {
            if (ec || self->named_ || self->closed_)
                return;
            self->close(Ending::Dropped, "(" + self->peer_ + ") closed: no name (N) within " +
                                             std::to_string(timeout.count() / 1000) + " s");
        });
    }
    read();
}

// May close the session. Such a close leaves held_ untouched until a posted handler runs, so
// callers can go on using a reference to a Held after sending.
void WiThrottleSession::send(const std::string &line)
{
    if (closed_)
        return;
    // Counts the text being written as well as the text waiting, plus the newline. With a limit of
    // 65536 and 65500 bytes outstanding, a line of 35 bytes still fits exactly and one of 36 drops
    // the phone.
    if (pending_.size() + inFlight_.size() + line.size() + 1 > server_.settings().outputLimit) {
        close(Ending::Dropped, "dropped: output buffer full (the phone does not read)");
        return;
    }
    pending_ += line;
    pending_ += '\n';
    write();
}

// One write runs at a time. Lines sent meanwhile gather in pending_ and go out together when the
// handler calls write() again.
void WiThrottleSession::write()
{
    if (writing_ || pending_.empty() || closed_)
        return;
    // The buffer handed to async_write must not change until the handler runs, so new text goes to
    // the other string.
    inFlight_.swap(pending_);
    pending_.clear();
    writing_ = true;
    asio::async_write(socket_, asio::buffer(inFlight_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        self->writing_ = false;
        self->inFlight_.clear();
        if (self->closed_)
            return;
        if (ec) {
            self->close(Ending::Dropped, "closed: write failed");
            return;
        }
        if (self->pending_.empty()) {
            if (self->pending_.capacity() > 4096)
                std::string().swap(self->pending_);  // an idle phone keeps no large buffer
            if (self->inFlight_.capacity() > 4096)
                std::string().swap(self->inFlight_);
            return;
        }
        self->write();
    });
}

// The handler processes what it got before it reads again, because buffer_ is reused by the next
// read.
void WiThrottleSession::read()
{
    if (closed_ || reading_)
        return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->reading_ = false;
        if (self->closed_)
            return;
        if (ec) {
            self->close(Ending::Dropped, ec == asio::error::eof ? "closed: the connection ended"
                                                                : "closed: " + ec.message());
            return;
        }
        self->take(self->buffer_.data(), n);
        self->read();
    });
}

void WiThrottleSession::take(const char *data, size_t n)
{
    lines_.clear();
    splitter_.feed(std::string_view(data, n), lines_);
    for (const LineSplitter::Line &l : lines_) {
        // A line can close the session, and the rest of the batch is then dropped: if Q and PPA1
        // arrive together, the power is not switched.
        if (closed_)
            return;
        line(l);
    }
    // A burst of lines does not leave its large vector behind for the life of the connection.
    if (lines_.capacity() > 64)
        std::vector<LineSplitter::Line>().swap(lines_);
}

void WiThrottleSession::line(const LineSplitter::Line &l)
{
    // Comes before any parsing, so an overlong or unknown line counts as a sign of life too.
    active();
    if (l.overlong) {
        server_.ignored("a line over " + std::to_string(kMaxLine) + " bytes from " + who());
        return;
    }
    const Command c = parseCommand(l.text);
    switch (c.kind) {
    case Command::Kind::Name: {
        // The name goes into logs and into the text given to the automations, so it is reduced to
        // printable characters and bounded here, once.
        const std::string name = printable(c.text, kMaxName);
        // Repeating the same N line is not logged again, but it is answered with the heartbeat
        // interval all the same.
        if (logged_ && (!named_ || name != name_))
            logLine("withrottle session " + std::to_string(id_) + " (" + peer_ + ") is " + name);
        name_ = name;
        named_ = true;
        nameTimer_.cancel();
        send(heartbeatLine(server_.settings().heartbeatSeconds));
        return;
    }
    case Command::Kind::HardwareId:
        hardwareId_ = c.text.substr(0, 128);
        // An empty id is not compared; otherwise phones that send none could replace one another.
        if (!hardwareId_.empty())
            server_.identified(this, hardwareId_);
        return;
    // Nothing left to do: active() has already noted the time.
    case Command::Kind::Heartbeat:
        return;
    case Command::Kind::HeartbeatOn:
        monitored_ = true;
        armHeartbeat();
        return;
    case Command::Kind::HeartbeatOff:
        // The timer is left running; heartbeatCheck() sees the flag and does not arm it again. If
        // monitoring is switched on before that, the wait already under way serves.
        monitored_ = false;
        return;
    case Command::Kind::Quit:
        close(Ending::Quit, "quit");
        return;
    case Command::Kind::Power:
        if (refusedIfDown())
            return;
        if (!server_.model().setPower(c.on))
            refused();
        return;
    case Command::Kind::Turnout: {
        const int id = server_.turnout(c.text);
        if (id == 0) {
            send(messageLine("no turnout " + printable(c.text, kMaxName) + " on this layout"));
            return;
        }
        if (refusedIfDown())
            return;
        const int straight = server_.model().straightPosition(id);
        // Toggling closes only a turnout known to be thrown, so one in an unknown state is thrown.
        // With straight position 0, a '2' in state 4 asks for position 0, and in state 1 or 2 for
        // position 1.
        const bool toClosed = c.action == 'C' || (c.action == '2' && server_.turnoutState(id) == 4);
        if (!server_.switchTurnout(id, toClosed ? straight : 1 - straight))
            refused();
        return;
    }
    case Command::Kind::Route:
        server_.setRoute(*this, c.action, c.text);
        return;
    case Command::Kind::Throttle:
        throttle(c);
        return;
    case Command::Kind::Unknown:
        server_.ignored("\"" + printable(l.text, 40) + "\" from " + who());
        return;
    }
}

// Clearing lapsed_ lets a later silence halt the trains again.
void WiThrottleSession::active()
{
    lastActive_ = std::chrono::steady_clock::now();
    lapsed_ = false;
}

// The deadline counts from the last line received. Later lines do not move the timer;
// heartbeatCheck() finds out on expiry whether one came. heartbeatArmed_ keeps a second wait from
// being started beside the first.
void WiThrottleSession::armHeartbeat()
{
    if (heartbeatArmed_ || closed_ || !monitored_)
        return;
    heartbeatArmed_ = true;
    heartbeatTimer_.expires_at(lastActive_ + limit());
    heartbeatTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->heartbeatArmed_ = false;
        if (!ec)
            self->heartbeatCheck();
    });
}

std::chrono::milliseconds WiThrottleSession::limit() const
{
    // One and a half times the announced interval in milliseconds: 10 s gives 15000 ms.
    return std::chrono::milliseconds(server_.settings().heartbeatSeconds * 1500);
}

void WiThrottleSession::heartbeatCheck()
{
    if (closed_ || !monitored_)
        return;
    // With a limit of 15 s and a line at second 9, the timer set for second 15 finds the deadline
    // at 24 and is armed for that.
    if (std::chrono::steady_clock::now() < lastActive_ + limit()) {
        armHeartbeat();
        return;
    }
    // One silence halts the trains once, however long it lasts.
    if (!lapsed_) {
        lapsed_ = true;
        haltHeld("no heartbeat for " + std::to_string(limit().count() / 1000.0).substr(0, 4) + " s");
    }
    // Watched again once it speaks.
    heartbeatTimer_.expires_after(limit());
    // armHeartbeat() would not do here: its deadline has passed, so the timer would fire again at
    // once and keep doing so. A full limit from now is soon enough, since a line arriving after
    // this has a later deadline of its own.
    heartbeatArmed_ = true;
    heartbeatTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->heartbeatArmed_ = false;
        if (!ec)
            self->heartbeatCheck();
    });
}

void WiThrottleSession::throttle(const Command &c)
{
    switch (c.action) {
    case '+':
        acquire(c, false);
        return;
    case 'S':
        acquire(c, true);
        return;
    case '-':
        release(c.throttle, c.key);
        return;
    default:
        act(c);
        return;
    }
}

// Settles which train is meant, then whether the key can be used, then who holds the train. Each
// failure is told to the phone and leaves held_ as it was.
void WiThrottleSession::acquire(const Command &c, bool steal)
{
    int id = 0;
    const bool roster = !c.argument.empty() && c.argument[0] == 'E';
    if (roster) {
        id = server_.rosterTrain(c.argument.substr(1));
        if (id == 0) {
            send(messageLine("no train named " + printable(c.argument.substr(1), kMaxName) + " in the roster"));
            return;
        }
    } else {
        // The argument is tried first and the key stands in when it holds no address. A number too
        // large for parseAddress comes back as 100000, so it reaches the range check instead of
        // being called no address.
        std::optional<int> address = parseAddress(c.argument);
        if (!address)
            address = parseAddress(c.key);
        if (!address) {
            send(messageLine("not a train's address: " + printable(c.argument, kMaxName)));
            return;
        }
        if (!LayoutModel::validTrain(*address)) {
            // substr(1) cuts the leading S or L, so L341 is shown as 341.
            send(messageLine("no train " + printable(c.argument.empty() ? c.key : c.argument, 16).substr(1) +
                             " on this layout: its trains are 1-" + std::to_string(LayoutModel::kTrains)));
            return;
        }
        id = *address;
    }
    // "*" stands for all trains of a throttle in later commands, so it cannot name a single one.
    if (c.key == "*" || c.key.empty()) {
        send(messageLine("not a train's key: " + printable(c.key, kMaxName)));
        return;
    }
    // Has to come before the holder check, which would find this very session and answer as if the
    // train were taken.
    for (const Held &h : held_) {
        if (h.train == id && h.throttle == c.throttle && h.key == c.key) {
            report(h, roster);  // asked again: told again
            return;
        }
    }
    WiThrottleSession *holder = server_.holder(id);
    if (holder != nullptr) {
        if (!steal) {
            // Nothing is taken yet. The phone is offered the steal and confirms it by sending the
            // action S, which comes back here with steal set.
            send(throttleLine(c.throttle, 'S', c.key, c.key));
            return;
        }
        // Must precede the new entry and hold(). The holder can be this same session under another
        // key, and lostTrain() would then remove the entry just made.
        holder->lostTrain(id);
    }
    Held h;
    h.throttle = c.throttle;
    h.key = c.key;
    h.train = id;
    // The entry starts from the model's present state, so report() shows what is true now and
    // trainChanged() has something to compare with.
    h.speed = server_.speedOf(id);
    const LayoutModel::Train &t = server_.model().train(id);
    h.forward = t.forward;
    h.function = !t.functions.empty() && t.functions[0];
    held_.push_back(h);
    server_.hold(id, this);
    // A train picked by its address gets the function label too when it has a name.
    report(held_.back(), roster || !server_.trainName(id).empty());
}

// Confirms the train with '+' before sending anything about it, then gives its whole state.
void WiThrottleSession::report(const Held &h, bool labels)
{
    send(throttleLine(h.throttle, '+', h.key, ""));
    if (labels)
        send(throttleLine(h.throttle, 'L', h.key, withrottle::labels({"Function"})));
    // The digit after F is the state and the rest is the key: "F10" is key 0 on, "F05" is key 5
    // off. Keys above 0 are shown as off.
    for (int f = 0; f < kFunctionKeys; ++f)
        send(throttleLine(h.throttle, 'A', h.key, std::string("F") + (f == 0 && h.function ? "1" : "0") + std::to_string(f)));
    send(throttleLine(h.throttle, 'A', h.key, "V" + std::to_string(h.speed)));
    send(throttleLine(h.throttle, 'A', h.key, h.forward ? "R1" : "R0"));
    send(throttleLine(h.throttle, 'A', h.key, "s" + std::to_string(stepMode(server_.trainSteps(h.train)))));
}

void WiThrottleSession::release(char throttle, const std::string &key)
{
    for (size_t i = 0; i < held_.size();) {
        Held &h = held_[i];
        if (h.throttle != throttle || (key != "*" && h.key != key)) {
            ++i;
            continue;
        }
        server_.letGo(h.train, this);
        // h refers into held_, so its key is sent before the entry is erased. The index stays
        // where it is then, as the next entry moves into its place.
        send(throttleLine(h.throttle, '-', h.key, ""));
        held_.erase(held_.begin() + static_cast<long>(i));
    }
}

void WiThrottleSession::lostTrain(int id)
{
    for (size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].train != id)
            continue;
        // A copy, because the erase below invalidates a reference and the key is still needed for
        // the message.
        const Held h = held_[i];
        held_.erase(held_.begin() + static_cast<long>(i));
        server_.letGo(id, this);
        send(throttleLine(h.throttle, '-', h.key, ""));
        send(infoLine("train " + std::to_string(id) + " was taken over by another throttle"));
        return;
    }
}

void WiThrottleSession::act(const Command &c)
{
    const TrainAction a = parseTrainAction(c.argument);
    // An unknown action is only logged, whereas a known one with a bad value is answered, so the
    // user learns why nothing happened.
    if (a.kind == Kind::Unknown) {
        server_.ignored("\"" + printable(c.argument, 40) + "\" for a train from " + who());
        return;
    }
    if (a.kind == Kind::Bad) {
        send(messageLine(c.argument[0] == 'V' ? "speed out of range (0-126, or -1 to halt): " + printable(c.argument, 16)
                                              : "not understood: " + printable(c.argument, 16)));
        return;
    }
    bool any = false;
    // A command may release: the held list changes under the loop.
    for (size_t i = 0; i < held_.size() && !closed_;) {
        Held &h = held_[i];
        if (h.throttle != c.throttle || (c.key != "*" && h.key != c.key)) {
            ++i;
            continue;
        }
        any = true;
        // When actOn() has shortened the list, index i no longer names the entry just handled, so
        // i is not advanced.
        const size_t before = held_.size();
        actOn(h, a);
        if (held_.size() == before)
            ++i;
    }
    // "*" with no trains held is passed over in silence; a particular key that matches nothing is
    // answered.
    if (!any && c.key != "*")
        send(messageLine("throttle " + printable(std::string(1, c.throttle), 1) + " holds no train " +
                         printable(c.key, 16)));
}

// Where a command changes the shown speed or direction, h is updated before the model is called,
// so that trainChanged() finds no difference and sends no echo. On a refusal the old value is put
// back and sent to correct the phone.
void WiThrottleSession::actOn(Held &h, const TrainAction &a)
{
    LayoutModel &model = server_.model();
    const LayoutModel::Train &t = model.train(h.train);
    auto line = [&](const std::string &rest) { send(throttleLine(h.throttle, 'A', h.key, rest)); };
    // The direction a setting keeps: a halted train's, and its speed 0.
    const int mode = t.forward ? 1 : 0;
    switch (a.kind) {
    case Kind::Speed:
    case Kind::Idle: {
        if (refusedIfDown())
            return;
        const int speed = a.kind == Kind::Idle ? 0 : a.value;
        const int old = h.speed;
        // Example: at 40 the phone sends V60. With 60 noted here the model's change brings no line
        // back; if the drive is refused, the phone gets V40.
        h.speed = speed;  // the phone knows: not echoed
        if (!server_.driveSpeed(h.train, speed, t.forward)) {
            refused();
            h.speed = old;
            line("V" + std::to_string(old));
        }
        return;
    }
    case Kind::Halt:
        if (refusedIfDown())
            return;
        // h.speed is left alone on purpose of the comparison in trainChanged(): speedOf() now
        // gives -126, which differs and is sent to the phone.
        if (!model.driveTrain(h.train, 2, 0, t.vMax, {}))
            refused();
        return;
    case Kind::Direction: {
        if (refusedIfDown())
            return;
        // The direction held for a train not yet initialised is no ground for skipping the
        // command, so it is sent even when it looks the same.
        if (a.on == t.forward && t.initialised)
            return;
        const bool old = h.forward;
        h.forward = a.on;
        // A halted train is turned with speed 0, so that a change of direction does not set it
        // moving at an old setting.
        if (!model.driveTrain(h.train, a.on ? 1 : 0, t.driveMode == 2 ? 0 : t.v, t.vMax, {})) {
            refused();
            h.forward = old;
            line(old ? "R1" : "R0");
        }
        return;
    }
    case Kind::Function:
    case Kind::ForceFunction: {
        // Pressing a key the layout lacks is answered with that key off: F15 brings back F05. Its
        // release gets no answer.
        if (a.value != 0) {
            if (a.on)
                line("F0" + std::to_string(a.value));  // taken; the layout has no such function
            return;
        }
        const bool current = !t.functions.empty() && t.functions[0];
        // F is a button whose press toggles, f sets the state given. With the function on, F10
        // switches it off and the F00 that follows does nothing, while f10 finds it on already and
        // sends nothing to an initialised train.
        const bool wanted = a.kind == Kind::Function ? !current : a.on;
        if ((a.kind == Kind::Function && !a.on) || (wanted == current && t.initialised))
            return;  // a latching key's release does nothing
        if (refusedIfDown())
            return;
        // Starts from the train's present list so that its other functions are passed on
        // unchanged; an empty list gets the one entry that is set next.
        std::vector<bool> functions = t.functions.empty() ? std::vector<bool>{false} : t.functions;
        functions[0] = wanted;
        // h.function is not touched here, so the phone learns the new state from trainChanged()
        // once the model reports it.
        if (!model.driveTrain(h.train, mode, t.driveMode == 2 ? 0 : t.v, t.vMax, functions))
            refused();
        return;
    }
    // Queries are answered from the model and not from the state last shown in h.
    case Kind::QuerySpeed:
        line("V" + std::to_string(server_.speedOf(h.train)));
        return;
    case Kind::QueryDirection:
        line(t.forward ? "R1" : "R0");
        return;
    case Kind::QuerySteps:
        line("s" + std::to_string(stepMode(server_.trainSteps(h.train))));
        return;
    case Kind::Release:
        release(h.throttle, h.key);
        return;
    default:
        return;
    }
}

// Called by the server for the session that holds the train. Each value is stored before its line
// is sent, so the same state reported twice reaches the phone once.
void WiThrottleSession::trainChanged(int id)
{
    const LayoutModel::Train &t = server_.model().train(id);
    for (Held &h : held_) {
        if (h.train != id)
            continue;
        auto line = [&](const std::string &rest) { send(throttleLine(h.throttle, 'A', h.key, rest)); };
        const int speed = server_.speedOf(id);
        const bool f0 = !t.functions.empty() && t.functions[0];
        if (f0 != h.function) {
            h.function = f0;
            line(std::string("F") + (f0 ? "1" : "0") + "0");
        }
        if (t.forward != h.forward) {
            h.forward = t.forward;
            line(t.forward ? "R1" : "R0");
        }
        if (speed != h.speed) {
            h.speed = speed;
            line("V" + std::to_string(speed));
        }
    }
}

// True means the phone has been told already, and the caller has to return without touching the
// model.
bool WiThrottleSession::refusedIfDown()
{
    const std::string &reason = server_.lineDownReason();
    if (reason.empty())
        return false;
    send(messageLine("not done: the line to the layout is down (" + reason + ")"));
    return true;
}

// Call it straight after the refusal, since the wording depends on the model's most recent one.
void WiThrottleSession::refused()
{
    send(messageLine(server_.model().lastRefusalBusy() ? "not done: the line is busy, too many commands waiting"
                                                        : "not done: the line to the layout takes no commands"));
}

// Halts the trains but keeps them in held_, so a phone that was only silent can drive them again.
// Trains whose command was not taken are logged apart, as they may still be moving.
void WiThrottleSession::haltHeld(const std::string &why)
{
    if (held_.empty())
        return;
    LayoutModel &model = server_.model();
    std::string halted, failed;
    for (const Held &h : held_) {
        const std::string name = server_.trainName(h.train);
        const std::string text = std::to_string(h.train) + (name.empty() ? "" : " (" + name + ")");
        std::string &list = model.driveTrain(h.train, 2, 0, model.train(h.train).vMax, {}) ? halted : failed;
        list += (list.empty() ? "" : ", ") + text;
    }
    if (!halted.empty())
        logLine("withrottle " + who() + ": " + why + ": halted train " + halted);
    if (!failed.empty())
        logLine("withrottle " + who() + ": " + why + ": could not halt train " + failed + ": the line took no command");
}

void WiThrottleSession::close(Ending ending, const std::string &why)
{
    if (closed_)
        return;
    // Set before anything else, so that a further close(), send() or read() on the way out returns
    // at once.
    closed_ = true;
    nameTimer_.cancel();
    heartbeatTimer_.cancel();
    boost::system::error_code ec;
    // The error is taken into ec and ignored: the peer may be gone already, and the overloads
    // without it would throw.
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    // Gives the peer's place back now, as pending handlers can keep the object itself alive for a
    // while.
    slot_.reset();
    if (logged_)
        logLine("withrottle " + who() + " " + why);
    // The posted handler runs after the letGo() calls below, so a holder found then is somebody
    // else. If the phone reconnected and took train 5 in the meantime, train 5 is left out and the
    // others are halted.
    if (ending == Ending::Dropped && !held_.empty()) {
        // Outside whatever change is being told now.
        asio::post(server_.loop(), [self = shared_from_this()] {
            // Not a train another phone took meanwhile.
            self->held_.erase(std::remove_if(self->held_.begin(), self->held_.end(),
                                             [&](const Held &h) { return self->server_.holder(h.train) != nullptr; }),
                              self->held_.end());
            self->haltHeld("the connection dropped");
            self->held_.clear();
        });
    }
    for (const Held &h : held_)
        server_.letGo(h.train, this);
    // A dropped session keeps its list for the posted halt, which clears it afterwards.
    if (ending != Ending::Dropped)
        held_.clear();
    // Comes last, because the server may give up its reference to the session here.
    server_.remove(this);
}

} // namespace vantrod::withrottle
