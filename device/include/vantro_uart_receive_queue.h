// The received bytes as a 16550's receiver buffer and line status show them: each byte with
// the error bits it arrived with (shown once, in the line status read that finds it at the
// head), and the receiver buffer holding the last byte taken once nothing waits.
#ifndef VANTRO_UART_RECEIVE_QUEUE_H
#define VANTRO_UART_RECEIVE_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>

namespace vantro::uart {

class ReceiveQueue {
public:
    struct Entry {
        uint8_t value;
        uint8_t errors;  // kLsrParity | kLsrFraming | kLsrBreak
    };

    void push(uint8_t value, uint8_t errors) { entries_.push_back({value, errors}); }
    // The last byte is overwritten (a holding register without FIFO, overrun).
    void replaceLast(uint8_t value, uint8_t errors);
    // The receiver buffer: the head, taken out; the last byte taken once nothing waits.
    uint8_t read();
    // Data ready and, the first time the head is shown, its error bits (empty: 0).
    uint8_t showHead();

    // The head arrived with errors not yet shown.
    bool headErrorPending() const { return !entries_.empty() && !headShown_ && entries_.front().errors != 0; }
    // The head arrived with errors, shown or not.
    bool headHasErrors() const { return !entries_.empty() && entries_.front().errors != 0; }
    // A byte behind the head arrived with errors.
    bool errorsBehindHead() const;

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    // Drops what waits; the receiver buffer keeps its last byte.
    void clear();
    // Drops what waits and the last byte.
    void reset();

private:
    std::deque<Entry> entries_;
    bool headShown_ = false;  // the head's error bits were shown in a line status read
    uint8_t last_ = 0;
};

} // namespace vantro::uart

#endif
