/*
 * Stamps text with the local time and writes it to the log, thins out repeated events, and turns a
 * stream's raw output into log lines. Throttled and relayed text both go through logLine, whose
 * mutex guards the write and the choice of descriptor. A relay puts a pipe in place of the stream,
 * and its thread cuts what arrives into lines. While standard error is relayed, the log itself
 * goes to the saved original.
 */
#include "log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTROD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTROD_SANITIZED 1
#endif
#endif

namespace vantrod {

namespace {

std::mutex g_logMutex;
std::atomic<bool> g_quiet{false};
// Guarded by g_logMutex. If log lines went to the relayed descriptor, the relay would read them
// back and log them again without end.
int g_logFd = STDERR_FILENO;  // the real standard error while a relay runs

void writeAll(int fd, const std::string &line)
{
    const char *p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // On an error the rest of the line is dropped, as there is nowhere left to report it.
        if (n <= 0)
            break;
        // A short write goes on where it stopped: 60 of 100 bytes taken leaves 40 from p + 60.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// A relayed line, unless the relays are quiet.
void relayLine(const std::string &text)
{
    if (!g_quiet.load())
        logLine(text);
}

} // namespace

void quietRelays(bool quiet) { g_quiet.store(quiet); }

std::string logStamp()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    long millis = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld", millis);
    return text;
}

void logLine(const std::string &text)
{
    std::string line = logStamp() + " " + text + "\n";
    std::lock_guard<std::mutex> lock(g_logMutex);
    writeAll(g_logFd, line);
}

LogThrottle::LogThrottle(boost::asio::io_context &loop, std::chrono::milliseconds period)
    : timer_(loop), period_(period)
{
}

void LogThrottle::note(const std::string &text)
{
    if (armed_) {
        ++count_;
        last_ = text;
        return;
    }
    logLine(text);
    arm();
}

void LogThrottle::arm()
{
    armed_ = true;
    timer_.expires_after(period_);
    timer_.async_wait([this](boost::system::error_code ec) {
        if (ec)
            return;  // cancelled: the throttle is going away
        // A period without events disarms the throttle, so the next event is logged at once.
        // Otherwise, with a 5000 ms period and three events held back, the last text goes out with
        // "(3 times in the last 5 s)" and a new period begins.
        if (count_ == 0) {
            armed_ = false;
            return;
        }
        logLine(last_ + " (" + std::to_string(count_) + " times in the last " +
                std::to_string(period_.count() / 1000) + " s)");
        count_ = 0;
        arm();
    });
}

OutputRelay::OutputRelay(int fd) : fd_(fd)
{
#ifdef VANTROD_SANITIZED
    if (fd == STDERR_FILENO)
        return;
#endif
    int fds[2];
    // On failure thread_ stays empty, so the destructor leaves the stream alone.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    // Text still buffered belongs to the old target and must leave before the switch.
    std::fflush(fd == STDERR_FILENO ? stderr : stdout);
    // From 3 up, so the copy never takes a standard stream's number.
    saved_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(fds[1], fd) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        if (saved_ >= 0)
            ::close(saved_);
        saved_ = -1;
        return;
    }
    ::close(fds[1]);
    read_ = fds[0];
    if (fd == STDERR_FILENO) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logFd = saved_;
    }
    int from = read_;
    thread_ = std::make_unique<std::thread>([from] {
        std::string pending;
        char buf[4096];
        while (true) {
            ssize_t n = ::read(from, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                relayLine(pending.substr(0, lf));
                pending.erase(0, lf + 1);
            }
        }
        // A last line without a newline is still relayed.
        if (!pending.empty())
            relayLine(pending);
    });
}

OutputRelay::~OutputRelay()
{
    if (!thread_)
        return;
    // Pushes buffered text into the pipe while the relay still reads it.
    std::fflush(fd_ == STDERR_FILENO ? stderr : stdout);
    dup2(saved_, fd_);  // closes the pipe's last write end: the relay reads to its end
    thread_->join();
    ::close(read_);
    if (fd_ == STDERR_FILENO) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logFd = STDERR_FILENO;
    }
    ::close(saved_);
}

} // namespace vantrod
