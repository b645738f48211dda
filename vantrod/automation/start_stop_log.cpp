/*
 * Counts each automation's events by kind, logs the first five of a kind in full and sums up the
 * rest when the period is over. note() arms the timer on the first event, and flush() writes the
 * sums and empties the counts.
 */
#include "automation/start_stop_log.h"

#include "log.h"

namespace vantrod::automation {

StartStopLog::StartStopLog(boost::asio::io_context &loop, std::chrono::milliseconds period)
    : timer_(loop), period_(period)
{
}

void StartStopLog::note(const std::string &name, Kind kind, const std::string &text)
{
    if (!armed_) {
        armed_ = true;
        // Setting the expiry also cancels a wait left running by an earlier direct flush().
        timer_.expires_after(period_);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (!ec)
                flush();
        });
    }
    if (++counts_[{name, kind}] <= kPerAutomation)
        logLine("automation " + name + ": " + text);
}

void StartStopLog::flush()
{
    armed_ = false;
    for (const auto &[key, count] : counts_)
        if (count > kPerAutomation)
            logLine("automation " + key.first + ": " + std::to_string(count) +
                    (key.second == Kind::Asked ? " starts and stops asked" : " ends by an error") +
                    " in the last minute, the first " + std::to_string(kPerAutomation) + " logged");
    counts_.clear();
}

} // namespace vantrod::automation
