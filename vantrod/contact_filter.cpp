/*
 * Sends contact reports through the debounce and its changes on to the model. report() and fire()
 * both end in arm(), which keeps one wait set for the earliest deadline.
 */
#include "contact_filter.h"

namespace vantrod {

ContactFilter::ContactFilter(boost::asio::io_context &loop, LayoutModel &model, const ContactDebounce &debounce)
    : model_(model), debounce_(debounce), timer_(loop)
{
}

void ContactFilter::report(int module, int contact, bool value, ContactDebounce::Time at)
{
    if (closed_ || module < 0 || module > 15 || contact < 1 || contact > 16)
        return;
    // Module 2, contact 5 becomes address 37; fire() turns it back with 36 / 16 = 2 and 36 % 16 +
    // 1 = 5.
    if (auto change = debounce_.report(module * 16 + contact, value, at))
        model_.contactChanged(module, contact, change->value);
    arm();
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
    // The wait is spent, so arm() must not take an equal deadline as already waited for.
    armedFor_.reset();
    if (closed_)
        return;
    for (const ContactDebounce::Change &c : debounce_.due(std::chrono::steady_clock::now()))
        model_.contactChanged((c.address - 1) / 16, (c.address - 1) % 16 + 1, c.value);
    arm();
}

void ContactFilter::close()
{
    closed_ = true;
    armedFor_.reset();
    timer_.cancel();
}

} // namespace vantrod
