// The log lines of the starts and stops the front ends ask for, bounded: an
// automation's first few a period are logged in full; those beyond are only counted,
// and when the period is over one line says "automation NAME: N starts and stops
// asked in the last minute, the first K logged". The ends by an error of the runs they
// started are bounded the same way, apart ("N ends by an error in the last minute"):
// a client that restarts a failing script in a loop adds lines a minute, not a line a
// request. What the daemon, the line and the power do is not asked for and logged by
// the runner at once. On the loop's thread only.
#ifndef VANTROD_AUTOMATION_START_STOP_LOG_H
#define VANTROD_AUTOMATION_START_STOP_LOG_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

namespace vantrod::automation {

class StartStopLog {
public:
    static constexpr size_t kPerAutomation = 5;  // logged in full a period

    StartStopLog(boost::asio::io_context &loop, std::chrono::milliseconds period = std::chrono::minutes(1));
    StartStopLog(const StartStopLog &) = delete;
    StartStopLog &operator=(const StartStopLog &) = delete;

    enum class Kind { Asked, Ended };
    // Logs "automation NAME: TEXT" where name has room left this period, else counts it.
    void note(const std::string &name, Kind kind, const std::string &text);
    // Logs what the period counted beyond the lines logged, and starts a new one.
    void flush();

private:
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    bool armed_ = false;
    std::map<std::pair<std::string, Kind>, size_t> counts_;  // this period; the layout file's names
};

} // namespace vantrod::automation

#endif
