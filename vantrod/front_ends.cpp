/*
 * Takes the front ends through their life together, skipping makers that return null. Each step is
 * passed to all of them in turn.
 */
#include "front_ends.h"

namespace vantrod {

FrontEnds::FrontEnds(const Daemon &daemon, std::initializer_list<FrontEndMaker> makers)
{
    try {
        for (FrontEndMaker make : makers)
            if (std::unique_ptr<FrontEnd> end = make(daemon))
                ends_.push_back(std::move(end));
    } catch (...) {
        // The destructor does not run when the constructor throws, so the reverse order is kept by
        // hand.
        clear();
        throw;
    }
}

void FrontEnds::start(std::ostream &out)
{
    for (const auto &end : ends_) {
        const std::string announced = end->start();
        if (!announced.empty())
            out << announced << std::endl;
    }
}

void FrontEnds::stopAccepting()
{
    for (const auto &end : ends_)
        end->stopAccepting();
}

void FrontEnds::lineChanged(LineChange change)
{
    for (const auto &end : ends_)
        end->lineChanged(change);
}

void FrontEnds::closeSessions(std::function<void()> done)
{
    // With nobody to count down, done would not be called.
    if (ends_.empty()) {
        done();
        return;
    }
    // Holds the full number before the first call, since a front end may finish before its
    // closeSessions() returns.
    auto left = std::make_shared<size_t>(ends_.size());
    auto closed = [left, done = std::move(done)] {
        if (--*left == 0)
            done();
    };
    for (auto end = ends_.rbegin(); end != ends_.rend(); ++end)
        (*end)->closeSessions(closed);
}

void FrontEnds::flushLogs()
{
    for (const auto &end : ends_)
        end->flushLog();
}

void FrontEnds::clear()
{
    while (!ends_.empty())
        ends_.pop_back();
}

} // namespace vantrod
