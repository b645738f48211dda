/*
 * Runs one thread that polls a wake pipe, the listening Unix socket and its clients, cuts incoming
 * bytes into lines, gives them to the handler and queues its replies. The tick callback runs after
 * each poll, whether that ended by an event or by its timeout. listen works beside the thread:
 * mutex_ guards the listener's fields, and replaced listeners are left for the thread to close.
 * clients_ needs no lock, as stop touches it only once the thread has been joined.
 */
#include "control_channel.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantro::sim {

namespace {

constexpr size_t kMaxLine = 4096;
constexpr int kTickMillis = 5;

} // namespace

ControlChannel::ControlChannel(Handler handler, Tick tick)
    : handler_(std::move(handler)), tick_(std::move(tick))
{
}

ControlChannel::~ControlChannel()
{
    stop();
}

void ControlChannel::start()
{
    // Without the pipe the thread still notices changes, only as late as its poll timeout.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
}

void ControlChannel::closeListener()
{
    if (listenFd_ < 0)
        return;
    struct stat st;
    // Device and inode must match the socket bound here, so a file that has since taken the same
    // path is left alone.
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        ::unlink(path_.c_str());
    // The thread may be polling this descriptor, and closing it now would let its number be reused
    // under that poll.
    retired_.push_back(listenFd_);
    listenFd_ = -1;
    path_.clear();
}

bool ControlChannel::listen(const std::string &path, std::string *error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    closeListener();
    if (path.empty())
        return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the terminating zero needs a place.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path + " exists and is not a socket";
            return false;
        }
        // A socket that answers belongs to a running simulator; only a stale one goes.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        bool live = probe >= 0 &&
                    (::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ||
                     errno == EAGAIN);  // its backlog is full
        if (probe >= 0)
            ::close(probe);
        if (live) {
            *error = path + " is in use by another running simulator";
            return false;
        }
        ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0 || ::stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    listenFd_ = fd;
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Wakes the poll so that the new listener is picked up at once.
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!::write(wake_[1], &c, 1);
    }
    return true;
}

void ControlChannel::stop()
{
    // Once joined, the thread is no longer joinable, so the destructor may call this again after
    // an explicit stop.
    if (thread_.joinable()) {
        // Set before the wake byte, so that the woken loop sees it.
        stopping_ = true;
        if (wake_[1] >= 0) {
            char c = 1;
            (void)!::write(wake_[1], &c, 1);
        }
        thread_.join();
    }
    for (Client &c : clients_)
        ::close(c.fd);
    clients_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    closeListener();
    for (int fd : retired_)
        ::close(fd);
    retired_.clear();
    for (int &fd : wake_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void ControlChannel::run()
{
    std::vector<pollfd> fds;
    while (!stopping_) {
        int listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // No poll is under way here, so the replaced listeners can go.
            for (int fd : retired_)
                ::close(fd);
            retired_.clear();
            listener = listenFd_;
        }
        fds.clear();
        // Slot 0 is the pipe, slot 1 the listener, and clients start at 2; poll skips negative
        // descriptors.
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        for (const Client &c : clients_)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        int n = ::poll(fds.data(), fds.size(), kTickMillis);
        tick_();
        if (n <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        if (listener >= 0 && (fds[1].revents & POLLIN)) {
            int fd;
            while ((fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0)
                clients_.push_back({fd, {}, {}});
        }
        // Clients accepted just above sit behind the polled ones, so i - 2 still matches; they are
        // polled next round.
        for (size_t i = 2; i < fds.size(); ++i) {
            Client &c = clients_[i - 2];
            bool closed = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[1024];
                ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c.in.append(buf, static_cast<size_t>(r));
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    closed = true;
                }
                size_t newline;
                // One read may bring several commands or part of one: "a\nb" runs a and keeps b.
                while ((newline = c.in.find('\n')) != std::string::npos) {
                    std::string line = c.in.substr(0, newline);
                    c.in.erase(0, newline + 1);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    c.out += handler_(line);
                }
                if (c.in.size() > kMaxLine) {
                    c.out += "error line too long\n";
                    c.in.clear();
                }
            }
            // Tried without waiting for POLLOUT; what the socket refuses stays in out and makes
            // the next poll ask for it.
            while (!c.out.empty()) {
                ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (w > 0) {
                    c.out.erase(0, static_cast<size_t>(w));
                } else {
                    if (w < 0 && errno != EAGAIN && errno != EINTR)
                        closed = true;
                    break;
                }
            }
            if (closed) {
                ::close(c.fd);
                // Only marked here, because erasing now would shift the clients against fds.
                c.fd = -1;
            }
        }
        for (size_t i = 0; i < clients_.size();) {
            if (clients_[i].fd < 0)
                clients_.erase(clients_.begin() + static_cast<long>(i));
            else
                ++i;
        }
    }
}

} // namespace vantro::sim
