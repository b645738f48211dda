#include "line/command_queue.h"

#include <algorithm>

namespace vantrod {

size_t LineCommand::bytes() const
{
    switch (kind) {
    case Kind::Go:
    case Kind::Stop:
        return 1;
    case Kind::Train:
        return reverse ? 4 : 2;
    case Kind::Element:
        return 3;  // the switching, then the solenoid off
    }
    return 2;
}

CommandQueue::CommandQueue(size_t boundBytes) : bound_(boundBytes) {}

void CommandQueue::grew()
{
    highWater_ = std::max(highWater_, bytes_);
    changed_.notify_all();
}

// Priority commands keep their order among themselves, the stop before any halt.
void CommandQueue::insertPriority(const LineCommand &command)
{
    auto it = waiting_.begin();
    if (command.kind == LineCommand::Kind::Stop) {
        while (it != waiting_.end() && it->priority && it->kind == LineCommand::Kind::Stop)
            ++it;
    } else {
        while (it != waiting_.end() && it->priority)
            ++it;
    }
    waiting_.insert(it, command);
}

CommandQueue::Push CommandQueue::push(const LineCommand &command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    using Kind = LineCommand::Kind;
    if (closed_) {
        // The stop is never refused: in the drain it goes out first and ends it, nothing
        // older after it.
        if (command.kind != Kind::Stop)
            return Push::Closed;
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                      [](const LineCommand &c) { return c.kind != Kind::Stop; }),
                       waiting_.end());
        bytes_ = 0;
    }
    switch (command.kind) {
    case Kind::Stop: {
        // A go still waiting would undo the stop once it went out after it.
        auto go = std::remove_if(waiting_.begin(), waiting_.end(),
                                 [](const LineCommand &c) { return c.kind == Kind::Go; });
        bytes_ -= static_cast<size_t>(std::distance(go, waiting_.end()));
        waiting_.erase(go, waiting_.end());
        bool waits = std::any_of(waiting_.begin(), waiting_.end(),
                                 [](const LineCommand &c) { return c.kind == Kind::Stop; });
        if (waits)
            return Push::Merged;
        LineCommand stop = command;
        stop.priority = true;
        insertPriority(stop);
        grew();
        return Push::Queued;
    }
    case Kind::Train: {
        auto same = [&](const LineCommand &c) { return c.kind == Kind::Train && c.id == command.id; };
        if (command.priority) {
            // A halt takes the place of the train's waiting setting; a direction change
            // in it still goes out, as the model counts it done.
            LineCommand halt = command;
            bool merged = false;
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (!same(*it)) {
                    ++it;
                    continue;
                }
                halt.reverse = halt.reverse != it->reverse;
                if (!it->priority)
                    bytes_ -= it->bytes();
                it = waiting_.erase(it);
                merged = true;
            }
            insertPriority(halt);
            grew();
            return merged ? Push::Merged : Push::Queued;
        }
        auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const LineCommand &c) { return same(c) && !c.priority; });
        if (it != waiting_.end()) {
            // Two direction changes cancel out; the newest speed and function hold.
            bytes_ -= it->bytes();
            it->reverse = it->reverse != command.reverse;
            it->step = command.step;
            it->function = command.function;
            bytes_ += it->bytes();
            grew();
            return Push::Merged;
        }
        break;
    }
    case Kind::Go:
        if (std::any_of(waiting_.begin(), waiting_.end(), [](const LineCommand &c) {
                return c.kind == Kind::Go;
            }))
            return Push::Merged;
        break;
    case Kind::Element:
        break;
    }
    LineCommand normal = command;
    normal.priority = false;
    if (bytes_ + normal.bytes() > bound_) {
        ++refused_;
        return Push::Full;
    }
    waiting_.push_back(normal);
    bytes_ += normal.bytes();
    grew();
    return Push::Queued;
}

bool CommandQueue::wait(bool *priority)
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || !waiting_.empty(); });
    if (stopped_)
        return false;
    *priority = waiting_.front().priority;
    return true;
}

bool CommandQueue::frontIsStop() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !waiting_.empty() && waiting_.front().kind == LineCommand::Kind::Stop;
}

bool CommandQueue::takeFront(LineCommand &out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || waiting_.empty())
        return false;
    out = waiting_.front();
    waiting_.pop_front();
    if (!out.priority)
        bytes_ -= out.bytes();
    handing_ = true;
    return true;
}

void CommandQueue::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void CommandQueue::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

void CommandQueue::resume()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
}

size_t CommandQueue::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = waiting_.size();
    waiting_.clear();
    bytes_ = 0;
    changed_.notify_all();
    return n;
}

size_t CommandQueue::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

void CommandQueue::handed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    handing_ = false;
}

size_t CommandQueue::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size() + (handing_ ? 1 : 0);
}

size_t CommandQueue::bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

size_t CommandQueue::highWater() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return highWater_;
}

size_t CommandQueue::refused() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

CommandFeeder::CommandFeeder(CommandQueue &queue, CommandSink &sink, std::chrono::milliseconds recheck)
    : queue_(queue), sink_(sink), recheck_(recheck)
{
}

CommandFeeder::~CommandFeeder()
{
    stop();
}

void CommandFeeder::start()
{
    if (thread_.joinable())
        return;
    queue_.resume();
    thread_ = std::thread([this] { run(); });
}

void CommandFeeder::stop()
{
    queue_.stop();
    if (thread_.joinable())
        thread_.join();
}

bool CommandFeeder::pollTurn()
{
    if (!pollOwed_)
        return true;
    if (!marked_) {
        // The poll starts only once the command before it went out.
        if (!sink_.awaitIdle(recheck_))
            return false;
        mark_ = sink_.pollsAnswered();
        marked_ = true;
    }
    if (!sink_.awaitPollEnding(mark_, recheck_) &&
        std::chrono::steady_clock::now() - owedSince_ < kPollPatience)
        return false;
    pollOwed_ = false;
    stopGone_ = haltGone_ = false;
    return true;
}

void CommandFeeder::run()
{
    LineCommand command;
    bool priority = false;
    while (queue_.wait(&priority)) {
        // The next setting is chosen as the line frees for it, so that a newer one still
        // replaces it until then; the first stop and the first halt since the last poll go
        // at once, later ones wait for a poll in between like the rest.
        if (!priority || (queue_.frontIsStop() ? stopGone_ : haltGone_)) {
            if (!pollTurn())
                continue;
            if (!priority && !sink_.awaitIdle(recheck_))
                continue;
        }
        if (!queue_.takeFront(command))
            continue;
        // A priority command overtakes the one the engine may still hold. Where that
        // one would undo it (a go after the stop, the train's speed after its halt),
        // the priority command is given once more behind it.
        bool undoes = false;
        if (command.priority && haveLast_ && sink_.waiting() > 0) {
            if (command.kind == LineCommand::Kind::Stop)
                undoes = last_.kind != LineCommand::Kind::Stop;
            else
                undoes = last_.kind == LineCommand::Kind::Train && last_.id == command.id;
        }
        sink_.issue(command);
        if (undoes) {
            LineCommand again = command;
            again.priority = false;
            again.reverse = false;
            sink_.issue(again);
        }
        if (!command.priority) {
            last_ = command;
            haveLast_ = true;
        } else if (command.kind == LineCommand::Kind::Stop) {
            stopGone_ = true;
        } else {
            haltGone_ = true;
        }
        if (!pollOwed_) {
            pollOwed_ = true;
            owedSince_ = std::chrono::steady_clock::now();
        }
        marked_ = false;
        queue_.handed();
    }
}

} // namespace vantrod
