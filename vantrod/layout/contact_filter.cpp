#include "layout/contact_filter.h"

#include <boost/asio/post.hpp>

namespace vantrod {

ContactFilter::ContactFilter(boost::asio::io_context &loop, LayoutModel &model, const ContactDebounce &debounce)
    : loop_(loop), model_(model), debounce_(debounce), timer_(loop)
{
}

void ContactFilter::fromEngine(int module, int contact, bool value)
{
    // The delay counts from the engine's report, not from when the loop gets to it. Counted
    // in flight before the time is read: fire() reads the time, then the count.
    ++inFlight_;
    const auto at = std::chrono::steady_clock::now();
    boost::asio::post(loop_, [this, module, contact, value, at] {
        --inFlight_;
        report(module, contact, value, at);
    });
}

void ContactFilter::report(int module, int contact, bool value, ContactDebounce::Time at)
{
    if (closed_ || module < 0 || module > 15 || contact < 1 || contact > 16)
        return;
    pass(debounce_.report(module * 16 + contact, value, at));
    arm();
}

void ContactFilter::pass(const std::vector<ContactDebounce::Change> &changes)
{
    for (const ContactDebounce::Change &c : changes)
        model_.contactChanged((c.address - 1) / 16, (c.address - 1) % 16 + 1, c.value);
}

void ContactFilter::arm()
{
    const std::optional<ContactDebounce::Time> next = debounce_.next();
    if (next == armedFor_)
        return;
    armedFor_ = next;
    if (!next) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(*next);
    timer_.async_wait([this](const boost::system::error_code &ec) {
        if (!ec)
            fire();
    });
}

void ContactFilter::fire()
{
    if (closed_)
        return;
    // A report the engine made before now may still wait behind this: it goes first.
    const auto now = std::chrono::steady_clock::now();
    if (inFlight_.load() > 0) {
        boost::asio::post(loop_, [this] { fire(); });
        return;
    }
    armedFor_.reset();
    pass(debounce_.due(now));
    arm();
}

void ContactFilter::close()
{
    closed_ = true;
    armedFor_.reset();
    timer_.cancel();
}

} // namespace vantrod
