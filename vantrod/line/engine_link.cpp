#include "line/engine_link.h"

#include "line/line_keeper.h"
#include "log.h"

#include <vantro.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace vantrod {

namespace {

struct Target {
    boost::asio::io_context *loop;
    ContactFilter *contacts;
};
// Written before the engine starts and cleared after it stopped.
std::atomic<Target *> g_target{nullptr};

void contactCallback(int module, int contact, bool value)
{
    Target *target = g_target.load();
    if (target == nullptr)
        return;
    target->contacts->fromEngine(module, contact, value);
}

} // namespace

namespace {

// The modules the running engine polls: two answer bytes each.
std::atomic<unsigned long> g_modules{0};
// One byte on the line: 11 bits at 2400 baud.
const std::chrono::microseconds kByteTime{11 * 1000000 / 2400};

// Closed by the line's keeper from a loss until the line answers again.
std::atomic<bool> g_lineOpen{true};

// Once the pump has ended nothing queued reaches the layout: refuse rather than
// report success. Nor while a restart has not yet shown the line works.
bool lineUp()
{
    _LINEHEALTH health;
    return g_lineOpen.load() && getLineHealth(&health) == 1 && health.pumpRunning;
}

} // namespace

VantroLine::VantroLine(size_t boundBytes) : queue_(boundBytes), feeder_(queue_, sink_) {}

bool VantroLine::push(const LineCommand &command)
{
    busy_ = false;
    if (!lineUp())
        return false;
    switch (queue_.push(command)) {
    case CommandQueue::Push::Queued:
    case CommandQueue::Push::Merged:
        return true;
    case CommandQueue::Push::Full:
        busy_ = true;
        return false;
    case CommandQueue::Push::Closed:
        return false;
    }
    return false;
}

bool VantroLine::go()
{
    LineCommand c;
    c.kind = LineCommand::Kind::Go;
    return push(c);
}

bool VantroLine::stop()
{
    LineCommand c;
    c.kind = LineCommand::Kind::Stop;
    c.priority = true;
    return push(c);
}

bool VantroLine::drive(int id, bool reverse, int step, bool function, bool priority)
{
    LineCommand c;
    c.kind = LineCommand::Kind::Train;
    c.id = id;
    c.reverse = reverse;
    c.step = step;
    c.function = function;
    c.priority = priority;
    return push(c);
}

bool VantroLine::setTrain(int id, int step, bool function, bool priority)
{
    return drive(id, false, step, function, priority);
}

// The direction command also stops the train: the same as reversing to step 0.
bool VantroLine::reverseTrain(int id, bool function)
{
    return drive(id, true, 0, function, false);
}

bool VantroLine::setElement(int id, bool straight)
{
    LineCommand c;
    c.kind = LineCommand::Kind::Element;
    c.id = id;
    c.straight = straight;
    return push(c);
}

size_t EngineSink::waiting()
{
    _LINEHEALTH health;
    if (getLineHealth(&health) != 1)
        return 0;
    return health.commandsWaiting;
}

bool EngineSink::awaitIdle(std::chrono::milliseconds upTo)
{
    return waitForSentCommands(static_cast<unsigned int>(upTo.count())) == 1;
}

void EngineSink::issue(const LineCommand &command)
{
    int priority = command.priority ? 1 : 0;
    switch (command.kind) {
    case LineCommand::Kind::Go:
        ::go(priority);
        break;
    case LineCommand::Kind::Stop:
        ::stop(priority);
        break;
    case LineCommand::Kind::Train:
        // With priority the words go to the front one by one: the later first.
        if (priority != 0) {
            ::setTrain(command.id, command.step, command.function, 1);
            if (command.reverse)
                ::changeTrainDirection(command.id, command.function, 1);
        } else {
            if (command.reverse)
                ::changeTrainDirection(command.id, command.function, 0);
            ::setTrain(command.id, command.step, command.function, 0);
        }
        break;
    case LineCommand::Kind::Element:
        ::setElement(command.id, command.straight, priority);
        break;
    }
}

unsigned long EngineSink::pollsAnswered()
{
    _LINEHEALTH health;
    return getLineHealth(&health) == 1 ? health.pollsAnswered : 0;
}

// The answer's bytes are counted as they arrive: the poll under way has what was received
// beyond the answers complete, and at least what arrived since the mark.
bool EngineSink::awaitPollEnding(unsigned long mark, std::chrono::milliseconds upTo)
{
    const unsigned long answer = 2 * g_modules.load();
    const auto deadline = std::chrono::steady_clock::now() + upTo;
    _LINEHEALTH health;
    if (answer == 0 || getLineHealth(&health) != 1)
        return true;
    const unsigned long atMark = health.bytesReceived;
    for (;;) {
        if (health.pollsAnswered != mark || !health.pumpRunning)
            return true;
        unsigned long part = health.bytesReceived - atMark;
        const unsigned long beyond = health.bytesReceived - health.pollsAnswered * answer;
        if (beyond < answer)
            part = std::max(part, beyond);
        if (part + 1 >= answer)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // Asleep until about a byte before the last one; then byte by byte.
        auto nap = std::chrono::duration_cast<std::chrono::microseconds>(kByteTime * (answer - 2 - part));
        nap = std::max<std::chrono::microseconds>(nap - std::chrono::milliseconds(1), std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
        if (getLineHealth(&health) != 1)
            return true;
    }
}

void openLine(bool open) { g_lineOpen.store(open); }

bool startEngine(boost::asio::io_context &loop, ContactFilter &contacts, unsigned long modules,
                 unsigned long pollInterval, unsigned long portBase)
{
    static Target target;
    target = Target{&loop, &contacts};
    g_target.store(&target);
    g_modules.store(modules);
    if (initVantro(modules, contactCallback, pollInterval, portBase) == 1)
        return true;
    g_target.store(nullptr);
    return false;
}

bool drainCommands(CommandQueue &queue, std::chrono::milliseconds idle, std::chrono::milliseconds total)
{
    using Clock = std::chrono::steady_clock;
    queue.close();
    const auto deadline = Clock::now() + total;
    auto progress = Clock::now();
    _LINEHEALTH health;
    unsigned long sent = getLineHealth(&health) == 1 ? health.bytesSent : 0;
    for (;;) {
        if (queue.pending() == 0 && waitForSentCommands(50) == 1)
            return true;
        if (queue.pending() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = Clock::now();
        const bool running = getLineHealth(&health) == 1;
        // With the pump ended nothing more goes out: no reason to wait on.
        if (!running || !health.pumpRunning) {
            logLine("error: the line went down while stopping: " + lineReason(health));
            queue.clear();
            return false;
        }
        if (health.bytesSent != sent) {
            sent = health.bytesSent;
            progress = now;
        }
        if (now - progress >= idle || now >= deadline) {
            queue.clear();
            return false;
        }
    }
}

void stopEngine()
{
    closeVantro();
    g_target.store(nullptr);
}

} // namespace vantrod
