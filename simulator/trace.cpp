/*
 * Queues trace lines by simulated time and writes them once flushUntil() reaches that time. A byte
 * can therefore be queued when its frame starts, stamped with the frame's end, and still come out
 * in order. Lines with equal times keep the order in which they were queued, and nothing is queued
 * while no file is open.
 */
#include "trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace vantro::sim {

Trace::~Trace()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool Trace::open(const std::string &path)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Lines still waiting belonged to the old file and are discarded.
    pending_ = {};
    if (path.empty())
        return true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0644);
    return fd_ >= 0;
}

void Trace::schedule(Nanos t, std::string text)
{
    if (fd_ >= 0)
        pending_.push({t, order_++, std::move(text)});
}

void Trace::byte(Nanos t, bool fromPc, uint8_t value)
{
    if (fd_ < 0)
        return;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRId64 " %s %02x\n", t / 1000, fromPc ? "TX" : "RX", value);
    schedule(t, buf);
}

void Trace::note(Nanos t, const std::string &text)
{
    if (fd_ < 0)
        return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "# %" PRId64 " ", t / 1000);
    schedule(t, buf + text + "\n");
}

void Trace::flushUntil(Nanos t)
{
    while (!pending_.empty() && pending_.top().at <= t) {
        const std::string &text = pending_.top().text;
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Any other error gives up the rest of this line, which is still popped, so the loop
            // cannot hang on it.
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        pending_.pop();
    }
}

} // namespace vantro::sim
