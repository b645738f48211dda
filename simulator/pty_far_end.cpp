/*
 * Joins a World to a pseudo-terminal: serve takes the bytes due for the PC into toPc_, writes them
 * to the master and passes what it reads there to the world. open has to succeed first, as
 * makeLink uses path_ and serve the descriptors. serve holds the world's mutex while it uses the
 * world, but not while it writes or waits. Other threads reach it through the stop flag and the
 * wake pipe.
 */
#include "pty_far_end.h"

#include "world.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace vantro::sim {

namespace {

timespec untilTime(Nanos dueIn)
{
    // An event already due gives a zero wait; 1500000000 gives 1 s and 500000000 ns.
    if (dueIn < 0)
        dueIn = 0;
    return {static_cast<time_t>(dueIn / 1000000000), static_cast<long>(dueIn % 1000000000)};
}

Nanos monotonicNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

PtyFarEnd::~PtyFarEnd()
{
    close();
}

bool PtyFarEnd::open(std::string *error)
{
    close();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char *name = nullptr;
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        (name = ::ptsname(master_)) == nullptr) {
        *error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        close();
        return false;
    }
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio;
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        *error = path_ + ": " + std::strerror(errno);
        close();
        return false;
    }
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B2400);
    ::cfsetospeed(&tio, B2400);
    // CSTOPB adds the second stop bit; cfmakeraw has already set eight data bits without parity.
    tio.c_cflag |= CSTOPB | CLOCAL | CREAD;
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0 ||
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = path_ + ": " + std::strerror(errno);
        close();
        return false;
    }
    stop_ = false;
    return true;
}

void PtyFarEnd::close()
{
    // Each descriptor becomes -1, so closing again, as open and the destructor do, has no effect
    // on it.
    for (int *fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    toPc_.clear();
    answerEnds_.clear();
}

bool PtyFarEnd::makeLink(const std::string &link, std::string *error)
{
    struct stat st;
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        *error = link + " exists and is not a symbolic link";
        return false;
    }
    // The rename replaces the old link in one step, so the name is never absent; the process id
    // keeps simulators from sharing a temporary name.
    const std::string temporary = link + ".new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(path_.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), link.c_str()) != 0) {
        *error = "cannot link " + link + " to " + path_ + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    link_ = link;
    return true;
}

void PtyFarEnd::removeLink()
{
    if (link_.empty())
        return;
    char buffer[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is kept for it.
    const ssize_t n = ::readlink(link_.c_str(), buffer, sizeof buffer - 1);
    if (n >= 0) {
        buffer[n] = '\0';
        // A link that meanwhile points elsewhere stays.
        if (path_ == buffer)
            ::unlink(link_.c_str());
    }
    link_.clear();
}

void PtyFarEnd::wake()
{
    const char c = 1;
    (void)!::write(wake_[1], &c, 1);
}

void PtyFarEnd::stop()
{
    // Set before the wake byte, so that serve finds it when its wait ends.
    stop_ = true;
    wake();
}

void PtyFarEnd::writeToPc()
{
    while (!toPc_.empty()) {
        const Nanos before = monotonicNow();
        const ssize_t n = ::write(master_, toPc_.data(), toPc_.size());
        if (n <= 0)
            return;  // the PC is not reading: kept until it does
        const size_t written = static_cast<size_t>(n);
        size_t ended = 0;
        // Ends are positions of last bytes: after 5 bytes are written, an end at 4 has gone out
        // and one at 5 moves to 0.
        while (ended < answerEnds_.size() && answerEnds_[ended] < written)
            ++ended;
        if (answerHandedOver)
            for (size_t i = 0; i < ended; ++i)
                answerHandedOver(before);
        answerEnds_.erase(answerEnds_.begin(), answerEnds_.begin() + static_cast<std::ptrdiff_t>(ended));
        for (size_t &at : answerEnds_)
            at -= written;
        toPc_.erase(0, written);
    }
}

bool PtyFarEnd::serve(World &world, int until)
{
    std::vector<size_t> ends;
    while (!stop_) {
        Nanos next;
        {
            std::lock_guard<std::mutex> lock(world.mutex_);
            world.sync(false);
            // New ends count from the bytes just taken: with 3 bytes still waiting, an end at 1 is
            // stored as 4.
            const size_t offset = toPc_.size();
            toPc_ += world.takeForPc(&ends);
            for (size_t at : ends)
                answerEnds_.push_back(offset + at);
            next = world.nextEvent() - world.now_;
        }
        writeToPc();
        pollfd fds[3] = {
            {master_, static_cast<short>(POLLIN | (toPc_.empty() ? 0 : POLLOUT)), 0},
            {wake_[0], POLLIN, 0},
            {until, POLLIN, 0},
        };
        // Waits until the world's next event, but at most a second.
        const timespec timeout = untilTime(std::min(next, Nanos{1000000000}));
        const int ready = ::ppoll(fds, until >= 0 ? 3 : 2, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            return false;
        // A timeout or a signal starts a new round, which takes in whatever has become due.
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            unsigned char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(world.mutex_);
                world.sync(false);
                for (ssize_t i = 0; i < n; ++i)
                    world.pcByte(buffer[i]);
            }
        }
        if (fds[1].revents & POLLIN) {
            char buffer[64];
            // Emptied completely, as a leftover byte would end the next wait at once.
            while (::read(wake_[0], buffer, sizeof buffer) > 0) {
            }
        }
        if (until >= 0 && (fds[2].revents & POLLIN))
            return true;
    }
    return true;
}

} // namespace vantro::sim
