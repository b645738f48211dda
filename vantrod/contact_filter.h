// Between the engine's contact reports and the model: each report passes through the
// debounce, and a timer on the loop passes on the changes whose delay runs out.
// Lives on the loop's thread like the model.
#ifndef VANTROD_CONTACT_FILTER_H
#define VANTROD_CONTACT_FILTER_H

#include "contact_debounce.h"
#include "layout_model.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantrod {

class ContactFilter {
public:
    ContactFilter(boost::asio::io_context &loop, LayoutModel &model, const ContactDebounce &debounce);
    ContactFilter(const ContactFilter &) = delete;
    ContactFilter &operator=(const ContactFilter &) = delete;

    // The engine reported module 0..15, contact 1..16 as value at time at.
    void report(int module, int contact, bool value, ContactDebounce::Time at);
    // Drops the timer (at the end; nothing is passed on afterwards).
    void close();

private:
    void arm();
    void fire();

    LayoutModel &model_;
    ContactDebounce debounce_;
    boost::asio::steady_timer timer_;
    std::optional<ContactDebounce::Time> armedFor_;
    bool closed_ = false;
};

} // namespace vantrod

#endif
