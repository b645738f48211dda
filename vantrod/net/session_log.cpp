/*
 * Keeps sessions from flooding the log: admit() counts each session under its peer and says
 * whether its lines are logged, and flush() sums up the excess and clears the counts. The first
 * admit() after a flush starts the timer that calls the next one, so idle periods log nothing.
 */
#include "net/session_log.h"

#include "log.h"

namespace vantrod::net {

SessionLog::SessionLog(boost::asio::io_context &loop, std::string name, std::string what,
                       std::chrono::milliseconds period)
    : timer_(loop), name_(std::move(name)), what_(std::move(what)), period_(period)
{
}

bool SessionLog::admit(const boost::asio::ip::address &peer)
{
    if (!armed_) {
        armed_ = true;
        timer_.expires_after(period_);
        timer_.async_wait([this](boost::system::error_code ec) {
            // Destroying the timer cancels the wait with an error, and this must not be used then.
            if (!ec)
                flush();
        });
    }
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= kPeers) {
            ++others_;
            return false;
        }
        it = peers_.emplace(peer, Count{}).first;
    }
    // The fifth session returns true, the sixth false.
    return ++it->second.sessions <= kPerPeer;
}

void SessionLog::flush()
{
    armed_ = false;
    for (const auto &p : peers_) {
        if (p.second.sessions > kPerPeer)
            logLine(name_ + ": " + std::to_string(p.second.sessions) + " " + what_ + " from " + p.first.to_string() +
                    " in the last minute");
    }
    if (others_ > 0)
        logLine(name_ + ": " + std::to_string(others_) + " " + what_ + " from further peers in the last minute");
    peers_.clear();
    others_ = 0;
}

} // namespace vantrod::net
