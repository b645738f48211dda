#include "pty_interface.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace vantro::test {

namespace {

using vantro::line::Nanos;

Nanos nowNanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

PtyInterface::PtyInterface(std::string link) : link_(std::move(link))
{
    open();
}

PtyInterface::~PtyInterface()
{
    hangUp();
    if (!link_.empty())
        unlink(link_.c_str());
}

void PtyInterface::open()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal");
    slave_ = ptsname(master_);
    struct termios tio;
    tcgetattr(master_, &tio);
    cfmakeraw(&tio);
    tcsetattr(master_, TCSANOW, &tio);
    if (!link_.empty()) {
        const std::string tmp = link_ + ".new";
        unlink(tmp.c_str());
        if (symlink(slave_.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link_.c_str()) != 0)
            throw std::runtime_error("cannot link " + link_);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        model_.reset();
    }
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void PtyInterface::hangUp()
{
    if (master_ < 0)
        return;
    stop_ = true;
    thread_.join();
    close(master_);
    master_ = -1;
}

void PtyInterface::comeBack()
{
    hangUp();
    open();
}

void PtyInterface::run()
{
    struct Pending {
        Nanos at;
        uint8_t byte;
    };
    std::deque<Pending> answer;
    const Nanos byteTime = vantro::line::kByteTime;
    while (!stop_) {
        Nanos now = nowNanos();
        int timeout = 20;
        if (!answer.empty()) {
            const Nanos wait = answer.front().at - now;
            timeout = wait <= 0 ? 0 : static_cast<int>(wait / 1000000) + 1;
            if (timeout > 20)
                timeout = 20;
        }
        struct pollfd p = {master_, POLLIN, 0};
        const int r = poll(&p, 1, timeout);
        now = nowNanos();
        if (r > 0 && (p.revents & POLLIN)) {
            uint8_t buf[64];
            const ssize_t n = read(master_, buf, sizeof buf);
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                ++received_;
                if (model_.violation(now, vantro::line::kTestInterfaceDeliveryAllowance))
                    ++violations_;
                // The byte takes its line time from when it arrives.
                const vantro::line::Decoded d = model_.pcByte(buf[i], now + byteTime);
                switch (d.kind) {
                case vantro::line::Decoded::Kind::WordStart:
                    break;
                case vantro::line::Decoded::Kind::Word:
                case vantro::line::Decoded::Kind::OneByte:
                    words_.push_back(d.word);
                    break;
                case vantro::line::Decoded::Kind::Poll: {
                    ++polls_;
                    pollTimes_.push_back(now);
                    if (!answer_)
                        break;
                    Nanos at = now + byteTime + model_.processing();
                    for (unsigned m = 0; m < d.modules; ++m) {
                        const unsigned module = d.singleModule ? d.modules - 1 : m;
                        const uint16_t w = module < modules_.size() ? modules_[module] : 0;
                        answer.push_back({at, static_cast<uint8_t>(w & 0xFF)});
                        answer.push_back({at + byteTime, static_cast<uint8_t>(w >> 8)});
                        at += 2 * byteTime;
                        if (d.singleModule)
                            break;
                    }
                    break;
                }
                }
            }
        } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
            // No slave open (yet, or any more): wait for the next one.
            struct timespec pause = {0, 5000000};
            nanosleep(&pause, nullptr);
        }
        while (!answer.empty() && answer.front().at <= nowNanos()) {
            const uint8_t b = answer.front().byte;
            answer.pop_front();
            // No sooner than this can the PC have the byte.
            const Nanos at = nowNanos();
            if (write(master_, &b, 1) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                model_.answerByte(at);
                if (answer.empty())
                    answerEnds_.push_back(at);
            }
        }
    }
}

void PtyInterface::setContact(unsigned module, unsigned contact, bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint16_t bit = static_cast<uint16_t>(1u << (16 - contact));
    if (on)
        modules_[module] |= bit;
    else
        modules_[module] &= static_cast<uint16_t>(~bit);
}

std::vector<uint32_t> PtyInterface::words()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return words_;
}

unsigned PtyInterface::polls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return polls_;
}

unsigned PtyInterface::violations()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

std::vector<Nanos> PtyInterface::pollTimes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pollTimes_;
}

std::vector<Nanos> PtyInterface::answerEnds()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return answerEnds_;
}

unsigned PtyInterface::bytesReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool PtyInterface::waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds guard)
{
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

} // namespace vantro::test
