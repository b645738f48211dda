/*
 * Queues received bytes in arrival order and shows the head's errors once, with headShown_ linking
 * showHead to the methods that change the head: it must go back to false whenever another byte
 * takes that place.
 */
#include <vantro_uart_receive_queue.h>

#include <vantro_uart16550.h>

#include <algorithm>

namespace vantro::uart {

void ReceiveQueue::replaceLast(uint8_t value, uint8_t errors)
{
    if (entries_.empty()) {
        push(value, errors);
        return;
    }
    entries_.back() = {value, errors};
    if (entries_.size() == 1)
        headShown_ = false;  // a new head, its errors not shown yet
}

uint8_t ReceiveQueue::read()
{
    if (!entries_.empty()) {
        // Kept before the entry is destroyed, since later reads of an empty queue return it.
        last_ = entries_.front().value;
        entries_.pop_front();
        headShown_ = false;
    }
    return last_;
}

uint8_t ReceiveQueue::showHead()
{
    if (entries_.empty())
        return 0;
    uint8_t v = kLsrDataReady;
    if (!headShown_) {
        v |= entries_.front().errors;
        headShown_ = true;
    }
    return v;
}

bool ReceiveQueue::errorsBehindHead() const
{
    // The size test comes first because begin() + 1 is invalid on an empty deque.
    return entries_.size() > 1 &&
           std::any_of(entries_.begin() + 1, entries_.end(), [](const Entry &e) { return e.errors != 0; });
}

void ReceiveQueue::clear()
{
    entries_.clear();
    headShown_ = false;
}

void ReceiveQueue::reset()
{
    clear();
    last_ = 0;
}

} // namespace vantro::uart
