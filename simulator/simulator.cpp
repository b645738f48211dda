// The process's simulator: one world behind the device table and the C++ API, its service
// thread and control channel.
#include "vantro_sim.h"

#include "bounded_number.h"
#include "control_channel.h"
#include "world.h"

#include "vantro_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantro::sim {

namespace {

// Puts one shared World behind two ways in: port callbacks that a driver uses as if the UART were
// hardware, and Simulator's methods, with which a program inspects the layout and injects faults.
// Calls that touch the world take its mutex and, apart from the mapping counters and resuming the
// clock, first sync it, so that what they read or change belongs to the present simulated time.
// The first use of instance() builds the simulator from environment variables and starts the
// channel's thread, which keeps time moving between calls. At exit a handler lets the line run dry
// before stopping that thread.
unsigned long envNumber(const char *name, unsigned long fallback)
{
    const char *text = std::getenv(name);
    // Unset and empty both count as not given and fall back silently; other text that readBounded
    // refuses is reported first.
    if (text == nullptr || *text == '\0')
        return fallback;
    unsigned long value = 0;
    if (!readBounded(text, 0, ULONG_MAX, value)) {
        std::fprintf(stderr, "vantro sim: ignoring %s=%s (not a number)\n", name, text);
        return fallback;
    }
    return value;
}

} // namespace

// ---- Simulator ---------------------------------------------------------------------------

namespace {

Simulator *g_simulator = nullptr;
// Assigned in the constructor, before instance() can hand the simulator out, so listen and the
// exit handler use it without a null test.
ControlChannel *g_channel = nullptr;  // the simulator's service thread

} // namespace

Simulator &Simulator::instance()
{
    // Allocated and never deleted, so the channel's thread and the exit handler can still use it
    // while static objects are being destroyed. The language runs this initialisation once even
    // when several threads arrive together.
    static Simulator *simulator = new Simulator();
    return *simulator;
}

Simulator::Simulator() : world_(new World())
{
    World &w = *world_;
    // Times are kept in nanoseconds: the default 250 microseconds becomes 250,000, and the stall
    // limit below is milliseconds times 1,000,000.
    w.iface_.setProcessingTime(static_cast<Nanos>(envNumber("VANTRO_SIM_CTS_DELAY_US", 250)) * 1000);
    w.maxStall_ = static_cast<Nanos>(envNumber("VANTRO_SIM_MAX_STALL_MS", 0)) * 1000000;
    if (const char *trace = std::getenv("VANTRO_SIM_TRACE"); trace != nullptr && *trace != '\0') {
        if (!w.trace_.open(trace))
            std::fprintf(stderr, "vantro sim: cannot write the trace %s: %s\n", trace, std::strerror(errno));
    }
    // A note is queued until simulated time reaches it; the flush at 0 puts this first line out at
    // once.
    w.trace_.note(0, "simulator started");
    w.trace_.flushUntil(0);
    // The callbacks reach the world through this, not instance(): that static is still being
    // initialised, so a call to it from the channel's thread would wait for this constructor.
    g_channel = new ControlChannel(
        [this](const std::string &line) { return world_->answer(line); },
        [this] {
            std::lock_guard<std::mutex> lock(world_->mutex_);
            world_->sync(false);
        });
    if (const char *path = std::getenv("VANTRO_SIM_CONTROL"); path != nullptr && *path != '\0') {
        std::string error;
        if (!g_channel->listen(path, &error))
            std::fprintf(stderr, "vantro sim: no control channel: %s\n", error.c_str());
    }
    // Started even without a socket, since the second callback is what moves simulated time on
    // while the program makes no calls.
    g_channel->start();
    g_simulator = this;
    // lineIdle takes the mutex itself, so it is free during each sleep. The 200 sleeps of 1 ms
    // last at least 200 ms; a character of 11 bits at 2400 baud takes about 4.58 ms, which leaves
    // room for some 43.
    std::atexit([] {
        if (g_simulator == nullptr)
            return;
        // What the UART was sending when the program ended still reaches the interface, as
        // on the real line; give it the time (bounded, for a line held up by a fault).
        for (int i = 0; i < 200 && !g_simulator->lineIdle(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_channel->stop();
    });
}

Simulator::~Simulator() = default;

namespace {

// Runs op on the world, brought to now, and lets clear to send follow what it changed.
template <typename Op>
void act(World &world, Op op)
{
    // The mutex is not recursive and stays held while op runs, so op must work on the World
    // directly and not call Simulator methods that lock. Syncing first makes the change count from
    // now and not from the last sync.
    std::lock_guard<std::mutex> lock(world.mutex_);
    world.sync(false);
    op(world);
    world.updateCts();
}

} // namespace

std::vector<std::string> Simulator::command(const std::string &line)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    return world_->command(line);
}

void Simulator::setContact(unsigned module, unsigned contact, ContactMode mode)
{
    // Modules count from 0 and contacts from 1, so contact 0 is refused as well as 17. Module 2,
    // contact 5 is section 2 * 16 + 4 = 36 in the track's numbering. Bad arguments throw before
    // the world is locked or changed.
    if (module > 15)
        throw std::invalid_argument("bad module '" + std::to_string(module) + "'");
    if (contact < 1 || contact > 16)
        throw std::invalid_argument("bad contact '" + std::to_string(contact) + "'");
    act(*world_, [&](World &w) { w.setContact(module, contact, mode); });
}
void Simulator::setFlicker(unsigned module, unsigned contact, const Flicker &flicker)
{
    act(*world_, [&](World &w) { w.setFlicker(module, contact, flicker); });
}
void Simulator::setTrainsRunning(bool running) { act(*world_, [&](World &w) { w.setTrainsRunning(running); }); }
void Simulator::holdCts(bool hold) { act(*world_, [&](World &w) { w.holdCts(hold); }); }
void Simulator::answerPolls(bool answer) { act(*world_, [&](World &w) { w.answerPolls(answer); }); }
void Simulator::injectLineError(LineError error) { act(*world_, [&](World &w) { w.injectLineError(error); }); }
void Simulator::injectStray(uint8_t byte) { act(*world_, [&](World &w) { w.injectStray(byte); }); }
void Simulator::setRunaway(bool on) { act(*world_, [&](World &w) { w.setRunaway(on); }); }
void Simulator::setInterfaceBaud(unsigned rate)
{
    if (rate < 50 || rate > 115200)
        throw std::invalid_argument("bad rate '" + std::to_string(rate) + "'");
    act(*world_, [&](World &w) { w.setInterfaceBaud(rate); });
}
void Simulator::setInterfacePowered(bool on) { act(*world_, [&](World &w) { w.setInterfacePowered(on); }); }
void Simulator::loseBytes(bool toInterface, unsigned count)
{
    act(*world_, [&](World &w) { w.loseBytes(toInterface, count); });
}
void Simulator::clearFaults() { act(*world_, [](World &w) { w.clearFaults(); }); }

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
    // Resets the layout and the interface's counters; simulated time is not set back, so the note
    // keeps the trace in order.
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
    if (!g_channel->listen(path, &error))
        throw std::runtime_error("control channel: " + error);
}

void Simulator::setMaxStallMillis(unsigned ms)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    world_->maxStall_ = static_cast<Nanos>(ms) * 1000000;
}

void Simulator::setInterfaceProcessing(unsigned micros)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    world_->iface_.setProcessingTime(static_cast<Nanos>(micros) * 1000);
}

void Simulator::pauseClock(bool paused)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    World &w = *world_;
    // A repeated pause must not move pausedAt_, nor a repeated resume add the same gap twice.
    if (paused == w.paused_)
        return;
    if (paused) {
        // Runs before paused_ is set, so the world is brought up to the moment of the pause.
        w.sync(false);
        w.pausedAt_ = w.realNow();
    } else {
        // Adds the length of the pause to the offset: paused at 5 s and resumed at 8 s of real
        // time, it grows by 3 s.
        w.offset_ += w.realNow() - w.pausedAt_;
    }
    w.paused_ = paused;
}

bool Simulator::mapped()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    // Falls again with each unmapping, whereas mapCount_ only grows and so tells how often the
    // ports were ever mapped.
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
    // Each direction of the wire is checked too: a frame still under way has an end later than
    // now_, even when its sender has nothing more to do.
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
    // The first mapping may be what creates the simulator; instance() therefore comes before the
    // lock, which lives in the world it builds.
    World &w = *instance().world_;
    std::lock_guard<std::mutex> lock(w.mutex_);
    w.sync(true);
    w.base_ = base;
    ++w.mappings_;
    ++w.mapCount_;
    char buf[64];
    // The longest text, with 16 hex digits and a 20-digit length, is 54 characters and fits.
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
    // An unmapping without a mapping outstanding is refused, which keeps the count from going
    // below zero.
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
    // Unsigned subtraction lets one comparison reject both sides: with base 0x3F8, port 0x3F9
    // gives 1, while 0x3F7 wraps to a huge offset. Reads outside the eight registers give 0xFF,
    // and writes there are dropped.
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

// The callbacks ignore their first argument and go to instance(), so fetching this table neither
// builds the simulator nor starts its thread.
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
