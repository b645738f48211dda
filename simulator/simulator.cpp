// The simulator: one world of UART, wire, central interface and layout behind one mutex,
// advanced lazily to the steady clock on every register access and command.
#include "vantro_sim.h"

#include "central_interface.h"
#include "control_channel.h"
#include "layout.h"
#include "serial_line.h"
#include "trace.h"
#include "uart16550.h"

#include "vantro_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantro::sim {

namespace {

unsigned long envNumber(const char *name, unsigned long fallback)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-') {
        std::fprintf(stderr, "vantro sim: ignoring %s=%s (not a number)\n", name, text);
        return fallback;
    }
    return value;
}

unsigned parseNumber(const std::string &word, unsigned low, unsigned high, const char *what, int base = 10)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(word.c_str(), &end, base);
    if (word.empty() || word[0] == '-' || word[0] == '+' || *end != '\0' || errno != 0 || v < low || v > high)
        throw std::invalid_argument(std::string("bad ") + what + " '" + word + "'");
    return static_cast<unsigned>(v);
}

} // namespace

class Simulator::World {
public:
    World()
        : origin_(std::chrono::steady_clock::now()),
          iface_(layout_, trace_),
          uart_(toInterface_, fromInterface_, trace_)
    {
    }

    std::mutex mutex_;

    // Brings the model to the steady clock's now. access: a register access.
    void sync(bool access)
    {
        if (paused_) {
            advanceTo(now_);  // what is due now still happens
            return;
        }
        Nanos target = realNow() - offset_;
        if (maxStall_ > 0 && mappings_ > 0 && uart_.receiving(now_)) {
            const Nanos limit = lastAccess_ + maxStall_;
            if (target > limit) {
                if (access)
                    offset_ += target - limit;
                target = limit;
            }
        }
        advanceTo(std::max(target, now_));
        if (access)
            lastAccess_ = now_;
    }

    void advanceTo(Nanos t)
    {
        for (;;) {
            Nanos e = std::min(uart_.nextEvent(), iface_.nextEvent(toInterface_));
            if (e > t)
                break;
            e = std::max(e, now_);
            layout_.advance(e);
            uart_.process(e);
            iface_.process(e, toInterface_, fromInterface_);
            now_ = e;
            updateCts();
        }
        layout_.advance(t);
        now_ = t;
        updateCts();
        trace_.flushUntil(t);
    }

    void updateCts()
    {
        bool cts = iface_.cts(now_);
        if (cts != uart_.ctsInput())
            uart_.setCtsInput(cts);
    }

    Nanos realNow() const
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin_)
            .count();
    }

    std::vector<std::string> command(const std::string &line);
    LayoutState state();

    std::chrono::steady_clock::time_point origin_;
    Nanos now_ = 0;
    Nanos offset_ = 0;
    Nanos maxStall_ = 0;
    Nanos lastAccess_ = 0;
    bool paused_ = false;
    Nanos pausedAt_ = 0;  // real time of the pause
    SerialLine toInterface_;
    SerialLine fromInterface_;
    Trace trace_;
    Layout layout_;
    CentralInterface iface_;
    Uart16550 uart_;
    uint64_t base_ = 0;
    unsigned mappings_ = 0;
    unsigned mapCount_ = 0;
    bool runaway_ = false;
    ControlChannel *channel_ = nullptr;
};

LayoutState Simulator::World::state()
{
    LayoutState s{};
    s.power = layout_.power();
    s.resetMode = layout_.bus().resetMode();
    for (const auto &[id, t] : layout_.track().trains())
        s.trains.push_back({id, t.speed, t.forward, t.function, t.front});
    for (const auto &[id, e] : layout_.elements()) {
        Nanos on = e.solenoidOn ? now_ - e.onSince : e.lastOnFor;
        s.elements.push_back({id, e.straight, e.solenoidOn, static_cast<uint64_t>(on / 1000)});
    }
    Contacts contacts = layout_.contactsNow();
    for (unsigned m = 0; m < 16; ++m)
        s.contacts[m] = S88Bus::word(contacts, m);
    s.polls = iface_.polls();
    return s;
}

std::vector<std::string> Simulator::World::command(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.empty())
        throw std::invalid_argument("empty command");
    auto want = [&](size_t n) {
        if (w.size() != n)
            throw std::invalid_argument("usage: " + std::string(
                w[0] == "contact" ? "contact <module 0-15> <contact 1-16> on|off|track" :
                w[0] == "trains" ? "trains pause|run" :
                w[0] == "cts" ? "cts hold|release" :
                w[0] == "polls" ? "polls ignore|answer" :
                w[0] == "inject" ? "inject framing|parity|overrun|runaway | inject stray <hex byte>" :
                w[0] == "interface" ? "interface baud <rate>" :
                w[0] == "fault" ? "fault clear" : "state"));
    };
    auto choose = [&](const std::string &word, const char *a, const char *b) {
        if (word == a)
            return true;
        if (word == b)
            return false;
        throw std::invalid_argument("expected " + std::string(a) + " or " + b + ", not '" + word + "'");
    };
    const std::string &cmd = w[0];
    std::vector<std::string> reply;
    if (cmd == "contact") {
        want(4);
        unsigned module = parseNumber(w[1], 0, 15, "module");
        unsigned contact = parseNumber(w[2], 1, 16, "contact");
        Force f;
        if (w[3] == "on") f = Force::On;
        else if (w[3] == "off") f = Force::Off;
        else if (w[3] == "track") f = Force::Track;
        else throw std::invalid_argument("expected on, off or track, not '" + w[3] + "'");
        layout_.bus().force(module * 16 + contact - 1, f);
        layout_.advance(now_);
        trace_.note(now_, "contact " + w[1] + " " + w[2] + " " + w[3]);
    } else if (cmd == "trains") {
        want(2);
        layout_.setRunning(!choose(w[1], "pause", "run"));
        trace_.note(now_, "trains " + w[1]);
    } else if (cmd == "cts") {
        want(2);
        iface_.holdCts(choose(w[1], "hold", "release"));
        trace_.note(now_, "cts " + w[1]);
    } else if (cmd == "polls") {
        want(2);
        iface_.answerPolls(!choose(w[1], "ignore", "answer"));
        trace_.note(now_, "polls " + w[1]);
    } else if (cmd == "inject") {
        if (w.size() == 3 && w[1] == "stray") {
            std::string hex = w[2];
            if (hex.rfind("0x", 0) == 0 || hex.rfind("0X", 0) == 0)
                hex = hex.substr(2);
            if (hex.empty() || hex.size() > 2)
                throw std::invalid_argument("bad byte '" + w[2] + "'");
            iface_.sendStray(now_, static_cast<uint8_t>(parseNumber(hex, 0, 255, "byte", 16)), fromInterface_);
        } else {
            want(2);
            if (w[1] == "framing") uart_.injectLineError(Uart16550::kFraming);
            else if (w[1] == "parity") uart_.injectLineError(Uart16550::kParity);
            else if (w[1] == "overrun") uart_.injectLineError(Uart16550::kOverrun);
            else if (w[1] == "runaway") {
                runaway_ = true;
                uart_.setRunaway(true);
                iface_.setMute(true);
            } else
                throw std::invalid_argument("expected framing, parity, overrun, runaway or stray, not '" + w[1] + "'");
            trace_.note(now_, "inject " + w[1]);
        }
    } else if (cmd == "interface") {
        want(3);
        if (w[1] != "baud")
            throw std::invalid_argument("expected baud, not '" + w[1] + "'");
        iface_.setBaud(parseNumber(w[2], 50, 115200, "rate"));
        trace_.note(now_, "interface baud " + w[2]);
    } else if (cmd == "fault") {
        want(2);
        if (w[1] != "clear")
            throw std::invalid_argument("expected clear, not '" + w[1] + "'");
        iface_.holdCts(false);
        iface_.answerPolls(true);
        iface_.setMute(false);
        iface_.setBaud(CentralInterface::kBaud);
        uart_.setRunaway(false);
        uart_.dropInjections();
        runaway_ = false;
        trace_.note(now_, "fault clear");
    } else if (cmd == "state") {
        want(1);
        LayoutState s = state();
        reply.push_back(std::string("power ") + (s.power ? "on" : "off"));
        reply.push_back(std::string("resetmode ") + (s.resetMode ? "on" : "off"));
        char buf[160];
        for (const TrainState &t : s.trains) {
            std::snprintf(buf, sizeof buf, "train %u speed %u direction %s function %s position %.3f", t.id,
                          t.speed, t.forward ? "forward" : "reverse", t.function ? "on" : "off", t.position);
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
        reply.push_back("polls " + std::to_string(s.polls));
    } else {
        throw std::invalid_argument("unknown command '" + cmd + "'");
    }
    updateCts();
    return reply;
}

// ---- Simulator ---------------------------------------------------------------------------

namespace {

Simulator *g_simulator = nullptr;

} // namespace

Simulator &Simulator::instance()
{
    static Simulator *simulator = new Simulator();
    return *simulator;
}

Simulator::Simulator() : world_(new World())
{
    World &w = *world_;
    w.iface_.setProcessingTime(static_cast<Nanos>(envNumber("VANTRO_SIM_CTS_DELAY_US", 250)) * 1000);
    w.maxStall_ = static_cast<Nanos>(envNumber("VANTRO_SIM_MAX_STALL_MS", 0)) * 1000000;
    if (const char *trace = std::getenv("VANTRO_SIM_TRACE"); trace != nullptr && *trace != '\0') {
        if (!w.trace_.open(trace))
            std::fprintf(stderr, "vantro sim: cannot write the trace %s: %s\n", trace, std::strerror(errno));
    }
    w.trace_.note(0, "simulator started");
    w.trace_.flushUntil(0);
    w.channel_ = new ControlChannel(
        [this](const std::string &line) {
            try {
                std::string out;
                for (const std::string &l : command(line))
                    out += l + "\n";
                return out + "ok\n";
            } catch (const std::exception &e) {
                return std::string("error ") + e.what() + "\n";
            }
        },
        [this] {
            std::lock_guard<std::mutex> lock(world_->mutex_);
            world_->sync(false);
        });
    if (const char *path = std::getenv("VANTRO_SIM_CONTROL"); path != nullptr && *path != '\0') {
        std::string error;
        if (!w.channel_->listen(path, &error))
            std::fprintf(stderr, "vantro sim: no control channel: %s\n", error.c_str());
    }
    w.channel_->start();
    g_simulator = this;
    std::atexit([] {
        if (g_simulator == nullptr)
            return;
        // What the UART was sending when the program ended still reaches the interface, as
        // on the real line; give it the time (bounded, for a line held up by a fault).
        for (int i = 0; i < 200 && !g_simulator->lineIdle(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_simulator->world_->channel_->stop();
    });
}

Simulator::~Simulator() = default;

std::vector<std::string> Simulator::command(const std::string &line)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    return world_->command(line);
}

void Simulator::setContact(unsigned module, unsigned contact, ContactMode mode)
{
    command("contact " + std::to_string(module) + " " + std::to_string(contact) + " " +
            (mode == ContactMode::On ? "on" : mode == ContactMode::Off ? "off" : "track"));
}
void Simulator::setTrainsRunning(bool running) { command(running ? "trains run" : "trains pause"); }
void Simulator::holdCts(bool hold) { command(hold ? "cts hold" : "cts release"); }
void Simulator::answerPolls(bool answer) { command(answer ? "polls answer" : "polls ignore"); }
void Simulator::injectLineError(LineError error)
{
    command(error == LineError::Framing ? "inject framing" : error == LineError::Parity ? "inject parity"
                                                                                          : "inject overrun");
}
void Simulator::injectStray(uint8_t byte)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "inject stray %02x", byte);
    command(buf);
}
void Simulator::setRunaway(bool on)
{
    if (on) {
        command("inject runaway");
        return;
    }
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    world_->uart_.setRunaway(false);
    world_->iface_.setMute(false);
    world_->runaway_ = false;
}
void Simulator::setInterfaceBaud(unsigned rate) { command("interface baud " + std::to_string(rate)); }
void Simulator::clearFaults() { command("fault clear"); }

LayoutState Simulator::state()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    return world_->state();
}

void Simulator::resetLayout()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    world_->layout_.reset();
    world_->iface_.resetCounters();
    world_->trace_.note(world_->now_, "layout reset");
}

void Simulator::traceTo(const std::string &path)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    if (!world_->trace_.open(path))
        throw std::runtime_error("cannot write the trace " + path + ": " + std::strerror(errno));
}

void Simulator::listen(const std::string &path)
{
    std::string error;
    if (!world_->channel_->listen(path, &error))
        throw std::runtime_error("control channel: " + error);
}

void Simulator::setMaxStallMillis(unsigned ms)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    world_->maxStall_ = static_cast<Nanos>(ms) * 1000000;
}

void Simulator::pauseClock(bool paused)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    World &w = *world_;
    if (paused == w.paused_)
        return;
    if (paused) {
        w.sync(false);
        w.pausedAt_ = w.realNow();
    } else {
        w.offset_ += w.realNow() - w.pausedAt_;
    }
    w.paused_ = paused;
}

bool Simulator::mapped()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    return world_->mappings_ > 0;
}

unsigned Simulator::mapCount()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    return world_->mapCount_;
}

uint64_t Simulator::micros()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    return static_cast<uint64_t>(world_->now_ / 1000);
}

bool Simulator::lineIdle()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    World &w = *world_;
    w.sync(false);
    return w.uart_.idle(w.now_) && !w.iface_.busy(w.now_) && w.toInterface_.busyUntil() <= w.now_ &&
           w.fromInterface_.busyUntil() <= w.now_;
}

std::vector<uint32_t> Simulator::decodedWords()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    return world_->iface_.decodedWords();
}

// ---- The device table --------------------------------------------------------------------

int Simulator::deviceMap(void *, uint64_t base, size_t len, uintptr_t *handle)
{
    World &w = *instance().world_;
    std::lock_guard<std::mutex> lock(w.mutex_);
    w.sync(true);
    w.base_ = base;
    ++w.mappings_;
    ++w.mapCount_;
    char buf[64];
    std::snprintf(buf, sizeof buf, "ports 0x%" PRIx64 " mapped (%zu)", base, len);
    w.trace_.note(w.now_, buf);
    *handle = static_cast<uintptr_t>(base);
    return 0;
}

int Simulator::deviceUnmap(void *, uintptr_t handle, size_t)
{
    World &w = *instance().world_;
    std::lock_guard<std::mutex> lock(w.mutex_);
    w.sync(true);
    if (w.mappings_ == 0)
        return EINVAL;
    --w.mappings_;
    char buf[64];
    std::snprintf(buf, sizeof buf, "ports 0x%" PRIxPTR " unmapped", handle);
    w.trace_.note(w.now_, buf);
    return 0;
}

uint8_t Simulator::deviceIn8(void *, uintptr_t port)
{
    World &w = *instance().world_;
    std::lock_guard<std::mutex> lock(w.mutex_);
    w.sync(true);
    uint64_t offset = static_cast<uint64_t>(port) - w.base_;
    return offset < 8 ? w.uart_.read(static_cast<unsigned>(offset), w.now_) : 0xFF;
}

void Simulator::deviceOut8(void *, uintptr_t port, uint8_t value)
{
    World &w = *instance().world_;
    std::lock_guard<std::mutex> lock(w.mutex_);
    w.sync(true);
    uint64_t offset = static_cast<uint64_t>(port) - w.base_;
    if (offset < 8)
        w.uart_.write(static_cast<unsigned>(offset), value, w.now_);
}

const vantro_device Simulator::deviceTable_ = {
    "sim", nullptr, nullptr, deviceMap, deviceUnmap, deviceIn8, deviceOut8, nullptr,
};

const vantro_device *Simulator::device()
{
    return &deviceTable_;
}

} // namespace vantro::sim

extern "C" const struct vantro_device *vantro_sim_device(void)
{
    return vantro::sim::Simulator::device();
}
