#include "line/line_keeper.h"

#include "line/error_text.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrod {

namespace {

std::string secondsText(std::chrono::milliseconds ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ms.count()) / 1000);
    std::string s = text;
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

// The folder that holds path: "." for a bare name, "/" at the top.
std::string folderOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

std::optional<_LINEHEALTH> startOutcome(std::chrono::milliseconds guard)
{
    const auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
        _LINEHEALTH health;
        if (getLineHealth(&health) != 1 || !health.pumpRunning)
            return health;
        if (health.bytesSent > 0 || std::chrono::steady_clock::now() >= until)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string lineReason(const _LINEHEALTH &health)
{
    char reason[256];
    if (getLineReason(reason, sizeof reason) == 1 && reason[0] != '\0')
        return reason;
    if (health.lastError == 0)
        return health.pumpRunning ? "" : "the engine is not running";
    return errorText(health.lastError);
}

bool lineCanNeverWork(const _LINEHEALTH &health, const std::string &ttyPath)
{
    // A tty node may come, or get its permissions, later.
    if (!ttyPath.empty())
        return false;
    return health.lastError == ENODEV || health.lastError == EPERM || health.lastError == EACCES;
}

std::string ttyPathOf(const char *device)
{
    if (device == nullptr)
        return "";
    if (std::strncmp(device, "tty:", 4) == 0)
        return device + 4;
    if (device[0] == '/')
        return device;
    return "";
}

NodeWatch::NodeWatch(boost::asio::io_context &loop, std::string path, std::function<void()> changed)
    : path_(std::move(path)), changed_(std::move(changed)), inotify_(loop)
{
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        logLine(std::string("warning: cannot watch for ") + path_ + ": " + std::strerror(errno) +
                "; only the retries find it");
        return;
    }
    inotify_.assign(fd);
    arm();
    read();
}

NodeWatch::~NodeWatch()
{
    boost::system::error_code ignored;
    inotify_.close(ignored);
}

void NodeWatch::arm()
{
    // The nearest folder on the way that exists: a by-id folder goes with its last link.
    std::string folder = folderOf(path_);
    struct stat st;
    while (::stat(folder.c_str(), &st) != 0 && folder != "/" && folder != ".")
        folder = folderOf(folder);
    if (folder == folder_ && watch_ >= 0)
        return;
    if (watch_ >= 0)
        inotify_rm_watch(inotify_.native_handle(), watch_);
    watch_ = inotify_add_watch(inotify_.native_handle(), folder.c_str(),
                               IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
    folder_ = folder;
    if (watch_ < 0)
        logLine("warning: cannot watch " + folder + ": " + std::strerror(errno) +
                "; only the retries find " + path_);
}

void NodeWatch::read()
{
    inotify_.async_read_some(boost::asio::buffer(buffer_), [this](boost::system::error_code ec, size_t n) {
        if (ec)
            return;
        for (size_t at = 0; at + sizeof(inotify_event) <= n;) {
            inotify_event event;
            std::memcpy(&event, buffer_.data() + at, sizeof event);
            if (event.wd == watch_ && (event.mask & IN_IGNORED))
                watch_ = -1;  // the folder went away
            at += sizeof(inotify_event) + event.len;
        }
        // A folder on the way created or the watched one gone: watch the nearest again.
        arm();
        changed_();
        read();
    });
}

LineKeeper::LineKeeper(boost::asio::io_context &loop, LineHealth &health, Settings settings, Hooks hooks)
    : loop_(loop), health_(health), settings_(std::move(settings)), hooks_(std::move(hooks)), checkTimer_(loop),
      retryTimer_(loop)
{
}

void LineKeeper::begin(const std::optional<_LINEHEALTH> &failed)
{
    running_ = true;
    starting_ = true;
    attempts_ = 0;
    backoff_ = std::chrono::milliseconds(0);
    upAt_.reset();
    if (failed) {
        lose(*failed);
    } else {
        // Up once a poll is answered: until then the start is an attempt like a retry.
        state_ = State::Trying;
        lostAt_ = Clock::now();
    }
    check();
}

void LineKeeper::end()
{
    running_ = false;
    quietRelays(false);
    checkTimer_.cancel();
    retryTimer_.cancel();
    node_.reset();
}

LineKeeper::Status LineKeeper::status() const
{
    Status s;
    s.down = state_ != State::Up;
    if (!s.down)
        return s;
    s.starting = starting_ && state_ == State::Trying;
    s.reason = reason_;
    s.error = error_;
    if (state_ == State::Waiting) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - Clock::now());
        s.retryIn = std::max(left, std::chrono::milliseconds(0));
    }
    return s;
}

bool LineKeeper::nodeThere() const
{
    struct stat st;
    return settings_.ttyPath.empty() || ::stat(settings_.ttyPath.c_str(), &st) == 0;
}

std::string LineKeeper::nextRetryText() const
{
    std::string text;
    if (!nodeThere())
        text = "waiting for " + settings_.ttyPath + ", ";
    return text + "next retry in " + secondsText(backoff_) + " s";
}

void LineKeeper::check()
{
    if (!running_)
        return;
    const auto now = Clock::now();
    const LineSample sample = health_.sample(now);
    const _LINEHEALTH &health = sample.counters;
    const bool engine = sample.engineRunning;
    if (state_ == State::Up || state_ == State::Trying) {
        if (!engine || !health.pumpRunning) {
            // A start that never got a poll answered is a failed attempt; a line that
            // answered was up, whether or not this check saw it.
            if (state_ == State::Trying && health.pollsAnswered > 0)
                upAt_ = now;
            if (state_ == State::Up || starting_ || health.pollsAnswered > 0)
                lose(health);
            else
                failed(health);
        } else if (state_ == State::Trying && health.pollsAnswered > 0) {
            state_ = State::Up;
            silent_ = false;
            upAt_ = now;
            quietRelays(false);
            if (hooks_.up)
                hooks_.up();
            if (!starting_)
                logLine("line up again after " +
                        secondsText(std::chrono::duration_cast<std::chrono::milliseconds>(now - lostAt_)) +
                        " s");
            starting_ = false;
            attempts_ = 0;
        } else if (state_ == State::Up) {
            if (sample.answering) {
                if (silent_)
                    logLine("the interface answers polls again");
                silent_ = false;
            } else if (!silent_) {
                // Whether polls went out unanswered or the line sent nothing at all.
                const unsigned long sent = health_.sentSinceAnswer();
                const size_t queued = hooks_.queued ? hooks_.queued() : 0;
                logLine("error: no poll answered for " + secondsText(health_.silence()) + " s: " +
                        (sent == 0 ? std::string("nothing went out (clear to send withheld)")
                                   : std::to_string(sent) + " bytes went out, polls among them, none answered") +
                        "; " + std::to_string(queued + health.commandsWaiting) + " commands waiting (" +
                        std::to_string(queued) + " in the daemon's queue, " +
                        std::to_string(health.commandsWaiting) + " in the engine's)");
                silent_ = true;
            }
        }
    }
    // While a restart is tried, its first answered poll opens the line at once.
    checkTimer_.expires_after(state_ == State::Trying ? settings_.check / 10 : settings_.check);
    checkTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec)
            check();
    });
}

void LineKeeper::lose(const _LINEHEALTH &health)
{
    const auto now = Clock::now();
    const bool atStart = starting_;
    // A line that failed again soon after its return waits longer each time.
    const bool again = upAt_ && now - *upAt_ < settings_.settled && backoff_.count() > 0;
    backoff_ = again ? std::min(backoff_ * 2, settings_.lastRetry) : settings_.firstRetry;
    state_ = State::Waiting;
    starting_ = false;
    lostAt_ = now;
    attempts_ = 0;
    restarted_ = false;
    reason_ = lineReason(health);
    error_ = health.lastError;
    nodeWasThere_ = nodeThere();
    quietRelays(false);
    if (hooks_.lost)
        hooks_.lost();
    if (!settings_.ttyPath.empty() && !node_)
        node_.emplace(loop_, settings_.ttyPath, [this] { nodeChanged(); });
    // A node missing at the first start: nothing was ever sent, there is only the wait.
    if (atStart && !nodeWasThere_ && health.bytesSent == 0)
        logLine("waiting for " + settings_.ttyPath);
    else
        logLine("error: the line is down: " + reason_ + " (" + codeText(error_) +
                "); commands no longer reach the layout; " + nextRetryText());
    schedule();
}

void LineKeeper::failed(const _LINEHEALTH &health)
{
    state_ = State::Waiting;
    reason_ = lineReason(health);
    error_ = health.lastError;
    nodeWasThere_ = nodeThere();
    backoff_ = backoff_.count() == 0 ? settings_.firstRetry
                                     : std::min(backoff_ * 2, settings_.lastRetry);
    logLine("retry " + std::to_string(attempts_) + ": still down: " + reason_ + "; " + nextRetryText());
    if (hooks_.failed)
        hooks_.failed();
    schedule();
}

void LineKeeper::schedule()
{
    retryAt_ = Clock::now() + backoff_;
    retryTimer_.expires_at(retryAt_);
    retryTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec && running_ && state_ == State::Waiting)
            attempt();
    });
}

void LineKeeper::attempt()
{
    retryTimer_.cancel();
    ++attempts_;
    if (!nodeThere()) {
        // The start would only fail: wait on, for the node or the next step.
        nodeWasThere_ = false;
        backoff_ = std::min(backoff_ * 2, settings_.lastRetry);
        logLine("retry " + std::to_string(attempts_) + ": " + settings_.ttyPath +
                " is not there; next retry in " + secondsText(backoff_) + " s");
        schedule();
        return;
    }
    state_ = State::Trying;
    // The lost engine's figures are logged; what a restart says is the same loss again,
    // and its one line is the keeper's, unless the line comes back.
    if (restarted_)
        quietRelays(true);
    hooks_.stop();
    quietRelays(true);
    restarted_ = true;
    if (!hooks_.start()) {
        _LINEHEALTH none{};
        failed(none);
    }
}

// A node that was gone is there again: no need to wait for the back-off.
void LineKeeper::nodeChanged()
{
    if (!running_ || state_ != State::Waiting || nodeWasThere_ || !nodeThere())
        return;
    attempt();
}

} // namespace vantrod
