// The daemon's link to the engine through libvantro: the LayoutLine that queues
// commands, and the contact callback that posts each change into the event loop.
#ifndef VANTROD_ENGINE_LINK_H
#define VANTROD_ENGINE_LINK_H

#include "layout_model.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace vantrod {

class VantroLine : public LayoutLine {
public:
    bool go() override;
    bool stop() override;
    bool setTrain(int id, int step, bool function, bool priority) override;
    bool reverseTrain(int id, bool function) override;
    bool setElement(int id, bool straight) override;
};

// Starts the engine; contact changes reach model.contactChanged on the loop's
// thread, in the order the engine reported them. false when the engine refused.
bool startEngine(boost::asio::io_context &loop, LayoutModel &model, unsigned long modules,
                 unsigned long pollInterval, unsigned long portBase);
// Waits until queued commands reached the line, giving up after idleMillis
// without progress; true when none is left. Blocks: call it off the loop.
bool drainEngine(unsigned int idleMillis);
// Stops the engine; no contact change is posted afterwards.
void stopEngine();

// Logs what happens to the line, from the engine's health counters read on the
// loop: the pump ending, and polls no longer answered (and answered again).
class LineWatch {
public:
    LineWatch(boost::asio::io_context &loop, std::chrono::milliseconds silence);
    void start();
    void stop();

private:
    void check();

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds silence_;
    unsigned long polls_ = 0;
    std::chrono::steady_clock::time_point lastPoll_;
    bool silent_ = false, down_ = false, running_ = false;
};

} // namespace vantrod

#endif
