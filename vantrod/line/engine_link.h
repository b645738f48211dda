// The daemon's link to the engine through libvantro: the LayoutLine that queues
// commands, and the contact callback that posts each change into the event loop.
#ifndef VANTROD_ENGINE_LINK_H
#define VANTROD_ENGINE_LINK_H

#include "line/command_queue.h"
#include "layout/contact_filter.h"
#include "layout/layout_model.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace vantrod {

// The engine behind the feeder: libvantro's entry points and the engine's queue count.
class EngineSink : public CommandSink {
public:
    size_t waiting() override;
    bool awaitIdle(std::chrono::milliseconds upTo) override;
    void issue(const LineCommand &command) override;
    unsigned long pollsAnswered() override;
    bool awaitPollEnding(unsigned long mark, std::chrono::milliseconds upTo) override;
};

// Queues the model's commands in the daemon's bounded queue, from which its feeder
// thread hands them to the engine; refuses while the engine's pump has ended.
// Feeding runs between startFeeding and stopFeeding, which must lie within the
// engine's run (startEngine to stopEngine).
class VantroLine : public LayoutLine {
public:
    explicit VantroLine(size_t boundBytes = CommandQueue::kDefaultBound);
    bool go() override;
    bool stop() override;
    bool setTrain(int id, int step, bool function, bool priority) override;
    bool reverseTrain(int id, bool function) override;
    bool setElement(int id, bool straight) override;
    bool drive(int id, bool reverse, int step, bool function, bool priority) override;
    bool lastRefusalBusy() const override { return busy_; }

    CommandQueue &queue() { return queue_; }
    void startFeeding() { feeder_.start(); }
    void stopFeeding() { feeder_.stop(); }

private:
    bool push(const LineCommand &command);

    CommandQueue queue_;
    EngineSink sink_;
    CommandFeeder feeder_;
    bool busy_ = false;
};

// Whether the line takes commands (as long as the pump runs): closed while the
// line is down and being restarted, opened once it answers again.
void openLine(bool open);

// Starts the engine; contact changes reach contacts.report on the loop's thread,
// in the order the engine reported them. false when the engine refused.
bool startEngine(boost::asio::io_context &loop, ContactFilter &contacts, unsigned long modules,
                 unsigned long pollInterval, unsigned long portBase);
// Closes the queue to new commands and waits until what it and the engine hold
// reached the line: true. Gives up, dropping what is left in the queue, at once when
// the pump ends (logged with its reason), after idle without progress or after total
// in all: false. Blocks: call it off the loop.
bool drainCommands(CommandQueue &queue, std::chrono::milliseconds idle, std::chrono::milliseconds total);
// Stops the engine; no contact change is posted afterwards.
void stopEngine();

} // namespace vantrod

#endif
