// Log lines on standard error, each with a time stamp.
#ifndef VANTROD_LOG_H
#define VANTROD_LOG_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vantrod {

// Writes "<yyyy-mm-dd hh:mm:ss.mmm> <text>\n" to standard error in one write.
// Safe from any thread.
void logLine(const std::string &text);

// Local time of now as "yyyy-mm-dd hh:mm:ss.mmm".
std::string logStamp();

// Logs an event that may come in floods (refused connections, failed accepts):
// the first at once, then at most one line a period, with the count of those
// that came meanwhile. On the event loop's thread only.
class LogThrottle {
public:
    LogThrottle(boost::asio::io_context &loop, std::chrono::milliseconds period);
    void note(const std::string &text);

private:
    void arm();

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    bool armed_ = false;
    unsigned long count_ = 0;  // noted since the last line
    std::string last_;
};

// While it lives, what the libraries write to standard error (the engine's
// diagnostics) or standard output (its statistics at the stop) is relayed line
// by line with a time stamp. Builds with a sanitizer keep standard error as it
// is, so that a report is never lost.
// While quiet, what the relays read is dropped: the engine's diagnostics and
// figures of restarts that fail again, whose reason the daemon logs itself.
// Safe from any thread.
void quietRelays(bool quiet);

class OutputRelay {
public:
    explicit OutputRelay(int fd);  // STDERR_FILENO or STDOUT_FILENO
    ~OutputRelay();  // relays what is left, then restores the stream
    OutputRelay(const OutputRelay &) = delete;
    OutputRelay &operator=(const OutputRelay &) = delete;

private:
    int fd_;
    int saved_ = -1;
    int read_ = -1;
    std::unique_ptr<std::thread> thread_;
};

} // namespace vantrod

#endif
