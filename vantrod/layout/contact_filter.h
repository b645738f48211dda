// Between the engine's contact reports and the model: each report, timed as the engine
// makes it, passes through the debounce on the loop's thread, and a timer on the loop
// passes on the changes whose delay runs out. A change is passed on by the timer only
// once every report made before its deadline has been seen, so how busy the loop is
// changes nothing but when a change is told.
#ifndef VANTROD_CONTACT_FILTER_H
#define VANTROD_CONTACT_FILTER_H

#include "layout/contact_debounce.h"
#include "layout/layout_model.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace vantrod {

class ContactFilter {
public:
    ContactFilter(boost::asio::io_context &loop, LayoutModel &model, const ContactDebounce &debounce);
    ContactFilter(const ContactFilter &) = delete;
    ContactFilter &operator=(const ContactFilter &) = delete;

    // From the engine's callback thread: module 0..15, contact 1..16 reads value now.
    void fromEngine(int module, int contact, bool value);
    // On the loop's thread: the engine reported the contact as value at time at.
    void report(int module, int contact, bool value, ContactDebounce::Time at);
    // Drops the timer (at the end; nothing is passed on afterwards). On the loop's thread.
    void close();
    // Changes that went back within their delay (on the loop's thread).
    unsigned long long dropped() const { return debounce_.dropped(); }

private:
    void pass(const std::vector<ContactDebounce::Change> &changes);
    void arm();
    void fire();

    boost::asio::io_context &loop_;
    LayoutModel &model_;
    ContactDebounce debounce_;
    boost::asio::steady_timer timer_;
    std::optional<ContactDebounce::Time> armedFor_;
    std::atomic<long> inFlight_{0};  // reports posted, not yet taken
    bool closed_ = false;
};

} // namespace vantrod

#endif
