/*
 * Joins the daemon to the engine library: commands go into its calls, and contact changes come
 * back through a callback that posts them to the event loop. startEngine() sets the callback's
 * target before the engine can report, and stopEngine() clears it once the engine is closed.
 * LineWatch reads the health counters four times a second and logs only when the state changes.
 */
#include "engine_link.h"

#include "log.h"

#include <vantro.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>

namespace vantrod {

namespace {

struct Target {
    boost::asio::io_context *loop;
    LayoutModel *model;
};
// Written before the engine starts and cleared after it stopped.
std::atomic<Target *> g_target{nullptr};

// Touches nothing of the model itself: the values are copied into a posted task, so the model is
// called only where the loop runs. Without a target the report is dropped.
void contactCallback(int module, int contact, bool value)
{
    Target *target = g_target.load();
    if (target == nullptr)
        return;
    LayoutModel *model = target->model;
    boost::asio::post(*target->loop, [model, module, contact, value] {
        model->contactChanged(module, contact, value);
    });
}

} // namespace

namespace {

// Once the pump has ended nothing queued reaches the layout: refuse rather than
// report success.
bool lineUp()
{
    _LINEHEALTH health;
    // A failed health query counts as a line that is down.
    return getLineHealth(&health) == 1 && health.pumpRunning;
}

} // namespace

// The && keeps a command from being queued once the pump has ended. The leading :: picks the
// library's function; without it the member would call itself.
bool VantroLine::go() { return lineUp() && ::go(0) == 1; }
bool VantroLine::stop() { return lineUp() && ::stop(1) == 1; }
bool VantroLine::setTrain(int id, int step, bool function, bool priority)
{
    return lineUp() && ::setTrain(id, step, function, priority ? 1 : 0) == 1;
}
bool VantroLine::reverseTrain(int id, bool function)
{
    return lineUp() && ::changeTrainDirection(id, function, 0) == 1;
}
bool VantroLine::setElement(int id, bool straight) { return lineUp() && ::setElement(id, straight, 0) == 1; }

bool startEngine(boost::asio::io_context &loop, LayoutModel &model, unsigned long modules,
                 unsigned long pollInterval, unsigned long portBase)
{
    // Static, because the callback goes on using its address after this function has returned.
    static Target target;
    target = Target{&loop, &model};
    g_target.store(&target);
    if (initVantro(modules, contactCallback, pollInterval, portBase) == 1)
        return true;
    g_target.store(nullptr);
    return false;
}

bool drainEngine(unsigned int idleMillis)
{
    return waitForSentCommands(idleMillis) == 1;
}

void stopEngine()
{
    closeVantro();
    g_target.store(nullptr);
}

LineWatch::LineWatch(boost::asio::io_context &loop, std::chrono::milliseconds silence)
    : timer_(loop), silence_(silence)
{
}

void LineWatch::start()
{
    running_ = true;
    // Silence is counted from here, so an interface that has not answered once is reported too.
    lastPoll_ = std::chrono::steady_clock::now();
    check();
}

void LineWatch::stop()
{
    running_ = false;
    timer_.cancel();
}

void LineWatch::check()
{
    if (!running_)
        return;
    _LINEHEALTH health;
    // Once down_ is set the counters are no longer looked at, so the pump's end is logged once.
    if (getLineHealth(&health) == 1 && !down_) {
        auto now = std::chrono::steady_clock::now();
        if (!health.pumpRunning) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%x", health.lastError);
            logLine(std::string("error: the line is down: the engine's pump ended (") + code +
                    "); commands no longer reach the layout");
            down_ = true;
        } else if (health.pollsAnswered != polls_) {
            // Any difference counts as an answer, whichever way the counter moved.
            if (silent_)
                logLine("the interface answers polls again");
            silent_ = false;
            polls_ = health.pollsAnswered;
            lastPoll_ = now;
        } else if (!silent_ && now - lastPoll_ >= silence_) {
            logLine("error: no poll answered for " + std::to_string(silence_.count() / 1000) + " s (" +
                    std::to_string(health.commandsWaiting) + " commands waiting)");
            silent_ = true;
        }
    }
    timer_.expires_after(std::chrono::milliseconds(250));
    timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec)
            check();
    });
}

} // namespace vantrod
