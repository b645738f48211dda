/*
 * Keeps a simulated railway layout, its serial interface and the PC's end of the line in step with
 * the steady clock, and puts text commands on top of that. Nothing runs on its own: sync() turns
 * real time into a target and advanceTo() steps from event to event until it gets there. Bytes
 * travel over two shared lines, toInterface_ and fromInterface_, and the PC's end is either uart_
 * or, after attachPc(), the receiver pcRx_. answer() locks, syncs and hands the line to command(),
 * which looks it up in kCommands and calls the matching World operation. The operations act at
 * now_, so a caller must sync first.
 */
#include "world.h"

#include "bounded_number.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace vantro::sim {

// iface_ and uart_ are handed layout_, trace_ and the two lines here, so the class has to declare
// those members ahead of them; members are constructed in declaration order, whatever the order of
// this list.
World::World()
    : origin_(std::chrono::steady_clock::now()),
      iface_(layout_, trace_),
      uart_(toInterface_, fromInterface_, trace_)
{
}

// Simulated time is real time less offset_. While the UART is receiving and something is mapped,
// time may run at most maxStall_ past the last register access, so a program that the host leaves
// unscheduled finds the line has waited for it.
void World::sync(bool access)
{
    if (paused_) {
        advanceTo(now_);  // what is due now still happens
        return;
    }
    Nanos target = realNow() - offset_;
    if (maxStall_ > 0 && mappings_ > 0 && uart_.receiving(now_)) {
        const Nanos limit = lastAccess_ + maxStall_;
        if (target > limit) {
            // Only an access makes the cut permanent. With maxStall_ at 20 ms, the last access at
            // 100 ms and a target of 150 ms, the limit is 120 ms: an access adds 30 ms to offset_
            // and time goes on from 120 ms, while any other caller is just held at 120 ms.
            if (access)
                offset_ += target - limit;
            target = limit;
        }
    }
    // The limit can lie behind now_, because an earlier sync without the limit may have gone past
    // it. The maximum keeps simulated time from running backwards.
    advanceTo(std::max(target, now_));
    if (access)
        lastAccess_ = now_;
}

// Handles every event due up to and including t in time order, then settles at t. The final
// assignment sets now_ to t unconditionally, so t must not be less than now_.
void World::advanceTo(Nanos t)
{
    for (;;) {
        Nanos e = nextEvent();
        if (e > t)
            break;
        // An event can already be overdue, for instance one caused by an operation at now_. It is
        // handled at now_, not in the past.
        e = std::max(e, now_);
        // The layout goes first, so that the interface works at e with a layout that has also
        // reached e.
        layout_.advance(e);
        if (external_)
            receiveAtPc(e);
        else
            uart_.process(e);
        iface_.process(e, toInterface_, fromInterface_);
        now_ = e;
        // Done at each event and not just at the end, so the UART sees a change of clear to send
        // at the moment it happens, before the next event is handled.
        updateCts();
    }
    layout_.advance(t);
    now_ = t;
    updateCts();
    trace_.flushUntil(t);
}

// Earliest event at whichever PC end is in use or at the interface. advanceTo() asks again after
// each step, since handling one event may create another.
Nanos World::nextEvent() const
{
    return std::min(external_ ? pcRx_.nextEvent(fromInterface_) : uart_.nextEvent(),
                    iface_.nextEvent(toInterface_));
}

// Stands in for uart_.process() when the PC is external: it drains the receiver's events up to t
// into toPc_, which takeForPc() later empties.
void World::receiveAtPc(Nanos t)
{
    for (Nanos e; (e = pcRx_.nextEvent(fromInterface_)) <= t;) {
        ReceivedChar c{};
        if (pcRx_.process(fromInterface_, e, &c) != SerialReceiver::Event::Char)
            continue;
        toPc_ += static_cast<char>(c.value);
        // Taken from the answer's last byte, or after it when the PC's receiver made
        // nothing of that one.
        const Nanos last = iface_.answerLastByte();
        // answerTaken_ lets each answer be marked only once, however many characters follow it.
        // The mark is the offset of the character just appended: if that makes toPc_ 2 bytes long,
        // offset 1 is stored.
        if (last > answerTaken_ && c.at > last) {
            answerTaken_ = last;
            answerEnds_.push_back(toPc_.size() - 1);
        }
    }
    // Drops line history from before the receiver's horizon; without this the record of sent
    // frames would keep growing.
    fromInterface_.forgetBefore(pcRx_.horizon());
}

// From here on nextEvent() and advanceTo() use pcRx_ in place of uart_, and the operations that
// need a UART refuse.
void World::attachPc(Nanos deliveryAllowance)
{
    external_ = true;
    deliveryAllowance_ = deliveryAllowance;
    pcRx_.configure(BitRate::baud(CentralInterface::kBaud), FrameFormat{});
}

// A byte is counted in pcBytes_ even when the line is dead. One that breaks the handshake is noted
// but still sent, and an unpowered interface cannot be violated.
void World::pcByte(uint8_t byte)
{
    ++pcBytes_;
    if (pcLineDead)
        return;
    if (iface_.powered() && !iface_.ctsAt(now_ + deliveryAllowance_, toInterface_)) {
        ++violations_;
        char text[80];
        std::snprintf(text, sizeof text, "handshake violation: %02x arrived with clear to send low", byte);
        trace_.note(now_, text);
    }
    // As the PC's UART sends it: from now, or after the byte before it.
    Frame f = Frame::make(std::max(now_, toInterface_.busyUntil()), BitRate::baud(CentralInterface::kBaud),
                          FrameFormat{}, byte);
    toInterface_.send(f);
    trace_.byte(f.end(), true, byte);
    // Runs with mutex_ held, so the callback must not call answer(), which would lock the same
    // non-recursive mutex again.
    if (pcByteSeen)
        pcByteSeen(byte);
}

// The offsets index the returned string, so bytes and offsets have to be taken together in one
// call.
std::string World::takeForPc(std::vector<size_t> *answerEnds)
{
    std::string bytes;
    bytes.swap(toPc_);
    if (answerEnds != nullptr)
        answerEnds->swap(answerEnds_);
    // Needed in both cases: after the swap answerEnds_ holds whatever the caller's vector
    // contained, and without a vector the old offsets would point into a string that is gone.
    answerEnds_.clear();
    return bytes;
}

// Passes the interface's level on to the UART only when it differs from the one already set there.
void World::updateCts()
{
    bool cts = iface_.cts(now_);
    if (cts != uart_.ctsInput())
        uart_.setCtsInput(cts);
}

// Nanoseconds since construction, before offset_ is taken off, so it keeps running while simulated
// time is held back.
Nanos World::realNow() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin_)
        .count();
}

// ---- Operations ----------------------------------------------------------------------------

namespace {

const char *const kNoUart = "no UART here: the PC's own serial port shows line errors";

const char *modeName(ContactMode mode)
{
    return mode == ContactMode::On ? "on" : mode == ContactMode::Off ? "off" : "track";
}

const char *errorName(LineError error)
{
    return error == LineError::Framing ? "framing" : error == LineError::Parity ? "parity" : "overrun";
}

} // namespace

// The bus numbers contacts from 0 across all modules, so module 3 contact 14 is 3 * 16 + 14 - 1 =
// 61. The ranges are the caller's duty here; the contact command checks them while parsing.
void World::setContact(unsigned module, unsigned contact, ContactMode mode)
{
    const Force force = mode == ContactMode::On ? Force::On : mode == ContactMode::Off ? Force::Off : Force::Track;
    layout_.bus().force(module * 16 + contact - 1, force);
    layout_.advance(now_);
    trace_.note(now_, "contact " + std::to_string(module) + " " + std::to_string(contact) + " " + modeName(mode));
}

// Checks everything before changing anything, so a refused flicker leaves the old settings in
// place.
void World::setFlicker(unsigned module, unsigned contact, const Flicker &f)
{
    if (module > 15)
        throw std::invalid_argument("bad module '" + std::to_string(module) + "'");
    if (contact < 1 || contact > 16)
        throw std::invalid_argument("bad contact '" + std::to_string(contact) + "'");
    if (f.dropMs > 1000 || f.perSecond > 100 || f.bounceMs > 1000)
        throw std::invalid_argument("flicker beyond drops of 1000 ms, 100 a second, bounces of 1000 ms");
    // Both zero means no drops, which still allows a bounce alone.
    if ((f.dropMs == 0) != (f.perSecond == 0))
        throw std::invalid_argument("drops need both a length and a rate");
    // Drops must leave part of each second over: 10 ms at 99 a second takes 990 ms and passes, 20
    // ms at 50 takes the full 1000 ms and is refused. The limits above keep the product at 100000
    // or less.
    if (f.dropMs * f.perSecond >= 1000)
        throw std::invalid_argument("drops of " + std::to_string(f.dropMs) + " ms " + std::to_string(f.perSecond) +
                                    " times a second leave the contact never set");
    constexpr Nanos kMs = 1000000;
    FlickerSettings s;
    s.drop = f.dropMs * kMs;
    // The rate becomes nanoseconds between drops, rounded down: 3 a second gives 333333333. A rate
    // of zero gives a period of zero and avoids dividing by it.
    s.period = f.perSecond > 0 ? 1000 * kMs / f.perSecond : 0;
    s.bounce = f.bounceMs * kMs;
    // Brings the layout up to now_ under the old settings before the new ones take hold.
    layout_.advance(now_);
    layout_.bus().setFlicker(module * 16 + contact - 1, s);
    trace_.note(now_, "flicker " + std::to_string(module) + " " + std::to_string(contact) + " drop " +
                          std::to_string(f.dropMs) + " ms " + std::to_string(f.perSecond) + "/s bounce " +
                          std::to_string(f.bounceMs) + " ms");
}

void World::setTrainsRunning(bool running)
{
    layout_.setRunning(running);
    trace_.note(now_, running ? "trains run" : "trains pause");
}

void World::holdCts(bool hold)
{
    iface_.holdCts(hold);
    trace_.note(now_, hold ? "cts hold" : "cts release");
}

void World::answerPolls(bool answer)
{
    iface_.answerPolls(answer);
    trace_.note(now_, answer ? "polls answer" : "polls ignore");
}

void World::injectLineError(LineError error)
{
    if (external_)
        throw std::invalid_argument(kNoUart);
    uart_.injectLineError(error == LineError::Framing  ? uart::kLsrFraming
                          : error == LineError::Parity ? uart::kLsrParity
                                                       : uart::kLsrOverrun);
    trace_.note(now_, std::string("inject ") + errorName(error));
}

void World::injectStray(uint8_t byte)
{
    iface_.sendStray(now_, byte, fromInterface_);
}

// Mutes the interface for as long as the runaway lasts. Switching off is accepted with an external
// PC too; only switching on needs the UART.
void World::setRunaway(bool on)
{
    if (external_ && on)
        throw std::invalid_argument(kNoUart);
    runaway_ = on;
    uart_.setRunaway(on);
    iface_.setMute(on);
    if (on)
        trace_.note(now_, "inject runaway");
}

void World::setInterfaceBaud(unsigned rate)
{
    iface_.setBaud(rate);
    trace_.note(now_, "interface baud " + std::to_string(rate));
}

// Passes clear to send on at once, so a direct caller need not wait for the next advanceTo().
void World::setInterfacePowered(bool on)
{
    iface_.setPowered(on, now_);
    updateCts();
}

void World::loseBytes(bool toInterface, unsigned count)
{
    if (toInterface)
        iface_.loseFromPc(count);
    else
        iface_.loseToPc(count);
    trace_.note(now_, "lose " + std::to_string(count) + (toInterface ? " from the pc" : " to the pc"));
}

// Resets the faults of the interface and the UART only. Forced contacts, flicker, paused trains
// and the violation count stay as they are.
void World::clearFaults()
{
    iface_.setPowered(true, now_);
    iface_.loseFromPc(0);
    iface_.loseToPc(0);
    iface_.holdCts(false);
    iface_.answerPolls(true);
    iface_.setMute(false);
    iface_.setBaud(CentralInterface::kBaud);
    uart_.setRunaway(false);
    uart_.dropInjections();
    runaway_ = false;
    trace_.note(now_, "fault clear");
}

LayoutState World::state()
{
    LayoutState s{};
    s.power = layout_.power();
    s.resetMode = layout_.bus().resetMode();
    for (const auto &[id, t] : layout_.track().trains())
        s.trains.push_back({id, t.speed, t.forward, t.function, t.front});
    for (const auto &[id, e] : layout_.elements()) {
        // For a solenoid that is on, the time so far; otherwise the length of its last pulse.
        // Nanoseconds are stored as microseconds, so 2500000 becomes 2500.
        Nanos on = e.solenoidOn ? now_ - e.onSince : e.lastOnFor;
        s.elements.push_back({id, e.straight, e.solenoidOn, static_cast<uint64_t>(on / 1000)});
    }
    Contacts contacts = layout_.contactsNow();
    for (unsigned m = 0; m < 16; ++m)
        s.contacts[m] = S88Bus::word(contacts, m);
    s.polls = iface_.polls();
    return s;
}

std::vector<std::string> World::stateLines()
{
    LayoutState s = state();
    std::vector<std::string> reply;
    reply.push_back(std::string("power ") + (s.power ? "on" : "off"));
    reply.push_back(std::string("resetmode ") + (s.resetMode ? "on" : "off"));
    char buf[160];
    for (const TrainState &t : s.trains) {
        std::snprintf(buf, sizeof buf, "train %u speed %u direction %s function %s position %.3f", t.id, t.speed,
                      t.forward ? "forward" : "reverse", t.function ? "on" : "off", t.position);
        reply.push_back(buf);
    }
    for (const ElementState &e : s.elements) {
        std::snprintf(buf, sizeof buf, "element %u %s solenoid %s", e.id, e.straight ? "straight" : "round",
                      e.solenoidOn ? "on" : "off");
        reply.push_back(buf);
    }
    std::string contacts = "contacts";
    for (uint16_t word : s.contacts) {
        std::snprintf(buf, sizeof buf, " %04x", word);
        contacts += buf;
    }
    reply.push_back(contacts);
    // Undoes the bus numbering of setFlicker(): 61 is printed as module 3, contact 14. Contacts
    // without flicker get no line.
    for (unsigned k = 0; k < 256; ++k) {
        const FlickerSettings &f = layout_.bus().flicker(k);
        if (!f.any())
            continue;
        const Nanos ms = 1000000;
        std::snprintf(buf, sizeof buf, "flicker %u %u drop %lld rate %lld bounce %lld", k / 16, k % 16 + 1,
                      static_cast<long long>(f.drop / ms),
                      static_cast<long long>(f.period > 0 ? 1000 * ms / f.period : 0),
                      static_cast<long long>(f.bounce / ms));
        reply.push_back(buf);
    }
    reply.push_back("polls " + std::to_string(s.polls));
    if (external_)
        reply.push_back("violations " + std::to_string(violations_));
    return reply;
}

// ---- The control channel's commands ------------------------------------------------------

namespace {

using Words = std::vector<std::string>;
using Reply = std::vector<std::string>;

// The result fits an unsigned because high is one. A word that readBounded() refuses is quoted in
// the error, which answer() sends back to the client.
unsigned parseNumber(const std::string &word, unsigned low, unsigned high, const char *what, int base = 10)
{
    unsigned long v = 0;
    if (!readBounded(word, low, high, v, base))
        throw std::invalid_argument(std::string("bad ") + what + " '" + word + "'");
    return static_cast<unsigned>(v);
}

// True for a, false for b.
bool choose(const std::string &word, const char *a, const char *b)
{
    if (word == a)
        return true;
    if (word == b)
        return false;
    throw std::invalid_argument("expected " + std::string(a) + " or " + b + ", not '" + word + "'");
}

// Carries no text and is not a std::exception: command() has to catch it, and does so to fill in
// the usage line that suits the way the PC is attached.
struct UsageError {};

// One table row. command() checks the word count against minArgs and maxArgs before calling run,
// so a handler may index its first minArgs words without looking.
struct ControlCommand {
    const char *name;
    size_t minArgs, maxArgs;  // words after the name
    const char *usage;
    // The forms served with the PC at the far end of a line (no UART here); null: usage's.
    const char *externalUsage;
    // args: the words after the name; throws UsageError for a form the usage does not allow.
    Reply (*run)(World &world, const Words &args);
};

// The handlers capture nothing, which is what lets them convert to plain function pointers. Names
// must be unique, as the lookup does not stop at the first match.
const ControlCommand kCommands[] = {
    {"contact", 3, 3, "contact <module 0-15> <contact 1-16> on|off|track", nullptr,
     [](World &w, const Words &a) {
         unsigned module = parseNumber(a[0], 0, 15, "module");
         unsigned contact = parseNumber(a[1], 1, 16, "contact");
         ContactMode mode;
         if (a[2] == "on") mode = ContactMode::On;
         else if (a[2] == "off") mode = ContactMode::Off;
         else if (a[2] == "track") mode = ContactMode::Track;
         else throw std::invalid_argument("expected on, off or track, not '" + a[2] + "'");
         w.setContact(module, contact, mode);
         return Reply{};
     }},
    {"flicker", 3, 5, "flicker <module 0-15> <contact 1-16> <drop ms> <drops a second> <bounce ms> | flicker <module 0-15> <contact 1-16> off", nullptr,
     [](World &w, const Words &a) {
         unsigned module = parseNumber(a[0], 0, 15, "module");
         unsigned contact = parseNumber(a[1], 1, 16, "contact");
         Flicker f;
         // The bounds of 3 to 5 also let 4 words through, so the handler has to reject that form
         // itself. "off" passes on a default Flicker.
         if (a.size() == 3) {
             if (a[2] != "off")
                 throw UsageError{};
         } else if (a.size() == 5) {
             f.dropMs = parseNumber(a[2], 0, 1000, "drop");
             f.perSecond = parseNumber(a[3], 0, 100, "rate");
             f.bounceMs = parseNumber(a[4], 0, 1000, "bounce");
         } else {
             throw UsageError{};
         }
         w.setFlicker(module, contact, f);
         return Reply{};
     }},
    {"trains", 1, 1, "trains pause|run", nullptr,
     [](World &w, const Words &a) {
         // choose() is true for its first word, "pause", hence the negation.
         w.setTrainsRunning(!choose(a[0], "pause", "run"));
         return Reply{};
     }},
    {"cts", 1, 1, "cts hold|release", nullptr,
     [](World &w, const Words &a) {
         w.holdCts(choose(a[0], "hold", "release"));
         return Reply{};
     }},
    {"polls", 1, 1, "polls ignore|answer", nullptr,
     [](World &w, const Words &a) {
         w.answerPolls(!choose(a[0], "ignore", "answer"));
         return Reply{};
     }},
    {"inject", 1, 2, "inject framing|parity|overrun|runaway | inject stray <hex byte>", "inject stray <hex byte>",
     [](World &w, const Words &a) {
         // Only stray takes a second word. The other forms reach operations that throw when the PC
         // is external, which is why externalUsage lists stray alone.
         if (a.size() == 2) {
             if (a[0] != "stray")
                 throw UsageError{};
             std::string hex = a[1];
             if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0)
                 hex = hex.substr(2);
             // Catches a bare "0x", which is empty once the prefix is gone, and anything longer
             // than two digits, such as "0041", even though its value would fit.
             if (hex.empty() || hex.size() > 2)
                 throw std::invalid_argument("bad byte '" + a[1] + "'");
             w.injectStray(static_cast<uint8_t>(parseNumber(hex, 0, 255, "byte", 16)));
         } else if (a[0] == "framing") {
             w.injectLineError(LineError::Framing);
         } else if (a[0] == "parity") {
             w.injectLineError(LineError::Parity);
         } else if (a[0] == "overrun") {
             w.injectLineError(LineError::Overrun);
         } else if (a[0] == "runaway") {
             w.setRunaway(true);
         } else {
             throw std::invalid_argument("expected framing, parity, overrun, runaway or stray, not '" + a[0] + "'");
         }
         return Reply{};
     }},
    {"interface", 1, 2, "interface baud <rate> | interface off|on", nullptr,
     [](World &w, const Words &a) {
         if (a.size() == 1) {
             w.setInterfacePowered(!choose(a[0], "off", "on"));
             return Reply{};
         }
         if (a[0] != "baud")
             throw std::invalid_argument("expected baud, not '" + a[0] + "'");
         w.setInterfaceBaud(parseNumber(a[1], 50, 115200, "rate"));
         return Reply{};
     }},
    {"lose", 1, 2, "lose from-pc|to-pc [<count 1-100>]", nullptr,
     [](World &w, const Words &a) {
         const bool toInterface = choose(a[0], "from-pc", "to-pc");
         // Without a count one byte is lost.
         w.loseBytes(toInterface, a.size() == 2 ? parseNumber(a[1], 1, 100, "count") : 1);
         return Reply{};
     }},
    {"fault", 1, 1, "fault clear", nullptr,
     [](World &w, const Words &a) {
         if (a[0] != "clear")
             throw std::invalid_argument("expected clear, not '" + a[0] + "'");
         w.clearFaults();
         return Reply{};
     }},
    {"state", 0, 0, "state", nullptr, [](World &w, const Words &) { return w.stateLines(); }},
};

} // namespace

// Splits the line at white space, so extra blanks do not matter, and matches names exactly,
// including case. Bad values and wrong forms both leave as std::invalid_argument.
std::vector<std::string> World::command(const std::string &line)
{
    std::istringstream in(line);
    Words words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        throw std::invalid_argument("empty command");
    const ControlCommand *command = nullptr;
    for (const ControlCommand &c : kCommands)
        if (words[0] == c.name)
            command = &c;
    if (command == nullptr)
        throw std::invalid_argument("unknown command '" + words[0] + "'");
    const Words args(words.begin() + 1, words.end());
    Reply reply;
    try {
        if (args.size() < command->minArgs || args.size() > command->maxArgs)
            throw UsageError{};
        reply = command->run(*this, args);
    } catch (const UsageError &) {
        throw std::invalid_argument(std::string("usage: ") +
                                    (external_ && command->externalUsage != nullptr ? command->externalUsage
                                                                                     : command->usage));
    }
    // A command such as "cts hold" changes the interface only; this brings the UART's input into
    // line before the caller goes on.
    updateCts();
    return reply;
}

std::string World::answer(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Not a register access, so lastAccess_ and offset_ stay put and control traffic cannot extend
    // the stall limit.
    sync(false);
    try {
        std::string out;
        // Lines are collected before "ok" is added, so a command that throws yields only the error
        // line and no partial reply.
        for (const std::string &l : command(line))
            out += l + "\n";
        return out + "ok\n";
    } catch (const std::exception &e) {
        return std::string("error ") + e.what() + "\n";
    }
}

// Reads the same table that command() runs from, in table order, so a new row shows up in the help
// without further work.
std::vector<std::string> World::usage(bool external)
{
    std::vector<std::string> lines;
    for (const ControlCommand &c : kCommands)
        lines.push_back(external && c.externalUsage != nullptr ? c.externalUsage : c.usage);
    return lines;
}

} // namespace vantro::sim
