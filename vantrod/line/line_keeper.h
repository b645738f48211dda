// Keeps the line to the layout: watches the line's health on the loop, logs what
// happens to the line, and when the engine's pump ends restarts the engine with
// back-off, at once when a tty node that was gone comes back.
#ifndef VANTROD_LINE_KEEPER_H
#define VANTROD_LINE_KEEPER_H

#include "line/line_health.h"

#include <vantro.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vantrod {

// The tty path a VANTRO_DEVICE value names ("tty:<path>" or a path starting with /),
// "" for any other device.
std::string ttyPathOf(const char *device);

// After the engine's start: waits until the pump has set the device up and sent its
// first byte, or ended, at most `guard`. The health when the pump ended, else
// nothing. Blocks.
std::optional<_LINEHEALTH> startOutcome(std::chrono::milliseconds guard);

// Why the line is down, in the device's own words where it has them.
std::string lineReason(const _LINEHEALTH &health);

// Whether a start that ended so can never work, whatever is retried: a device
// the platform does not know, real ports without the privilege.
bool lineCanNeverWork(const _LINEHEALTH &health, const std::string &ttyPath);

// Watches the nearest existing folder of a path with inotify and calls back on
// every change in it; the folder is chosen again at each change, so a path whose
// folders come and go (by-id links) is followed.
class NodeWatch {
public:
    NodeWatch(boost::asio::io_context &loop, std::string path, std::function<void()> changed);
    ~NodeWatch();
    NodeWatch(const NodeWatch &) = delete;
    NodeWatch &operator=(const NodeWatch &) = delete;
    bool active() const { return watch_ >= 0; }

private:
    void arm();
    void read();

    std::string path_;
    std::function<void()> changed_;
    boost::asio::posix::stream_descriptor inotify_;
    int watch_ = -1;
    std::string folder_;
    std::array<char, 4096> buffer_{};
};

class LineKeeper {
public:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        std::chrono::milliseconds firstRetry{250};
        std::chrono::milliseconds lastRetry{30000};  // the back-off doubles up to this
        // A line that fails again sooner than this after its return goes on with the
        // back-off it had; one that served this long starts again at firstRetry.
        std::chrono::milliseconds settled{30000};
        std::chrono::milliseconds check{100};      // how often the health is read
        std::string ttyPath;                       // "" for a device without a node
    };
    struct Hooks {
        std::function<bool()> start;  // starts the engine; false when it refused
        std::function<void()> stop;   // stops it
        std::function<void()> lost;   // the line went down (once a loss)
        std::function<void()> up;     // a restarted engine's line answers
        std::function<size_t()> queued;  // commands waiting in the daemon's own queue
        std::function<void()> failed; // a restart did not bring it back
    };
    struct Status {
        bool down = false;             // the pump ended, or the engine is not running
        std::string reason;            // why, while down
        unsigned int error = 0;        // the engine's code, while down
        std::optional<std::chrono::milliseconds> retryIn;  // until the next restart
        bool starting = false;         // down only as the first start is not yet answered:
                                       // commands are taken meanwhile
    };

    // Polls unanswered for the health's silence are logged.
    LineKeeper(boost::asio::io_context &loop, LineHealth &health, Settings settings, Hooks hooks);

    // Begins watching an engine that was started; failed carries the health of a
    // start whose pump ended already, and the line is down from the start.
    void begin(const std::optional<_LINEHEALTH> &failed = std::nullopt);
    // No more checks or restarts.
    void end();
    Status status() const;
    bool down() const { return state_ != State::Up; }

private:
    enum class State { Up, Waiting, Trying };

    void check();
    void lose(const _LINEHEALTH &health);
    void attempt();
    void failed(const _LINEHEALTH &health);
    void schedule();
    void nodeChanged();
    bool nodeThere() const;
    std::string nextRetryText() const;

    boost::asio::io_context &loop_;
    LineHealth &health_;
    Settings settings_;
    Hooks hooks_;
    boost::asio::steady_timer checkTimer_, retryTimer_;
    std::optional<NodeWatch> node_;
    bool running_ = false;

    State state_ = State::Up;
    std::chrono::milliseconds backoff_{0};  // the step before the last restart
    bool starting_ = false;  // the first start, until the line is up or lost
    std::optional<Clock::time_point> upAt_;  // the line's last return
    Clock::time_point lostAt_{}, retryAt_{};
    unsigned attempts_ = 0;
    bool restarted_ = false;  // an engine was started again since the loss
    std::string reason_;
    unsigned int error_ = 0;
    bool nodeWasThere_ = true;  // at the last failed attempt
    bool silent_ = false;  // while up: no poll answered within the silence
};

} // namespace vantrod

#endif
