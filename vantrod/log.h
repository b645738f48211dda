// Log lines on standard error, each with a time stamp.
#ifndef VANTROD_LOG_H
#define VANTROD_LOG_H

#include <memory>
#include <string>
#include <thread>

namespace vantrod {

// Writes "<yyyy-mm-dd hh:mm:ss.mmm> <text>\n" to standard error in one write.
// Safe from any thread.
void logLine(const std::string &text);

// Local time of now as "yyyy-mm-dd hh:mm:ss.mmm".
std::string logStamp();

// While it lives, what the libraries write to standard error (the engine's
// diagnostics) is relayed line by line with a time stamp. Builds with a
// sanitizer keep standard error as it is, so that a report is never lost.
class StderrRelay {
public:
    StderrRelay();
    ~StderrRelay();  // relays what is left, then restores standard error
    StderrRelay(const StderrRelay &) = delete;
    StderrRelay &operator=(const StderrRelay &) = delete;

private:
    int saved_ = -1;
    int read_ = -1;
    std::unique_ptr<std::thread> thread_;
};

} // namespace vantrod

#endif
