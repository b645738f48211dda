#include "fast_interface.h"

#include <thread>

#include "command_decoder.h"
#include "vantro_uart16550.h"

namespace vantro::stress {

namespace uart = vantro::uart;
using Guard = std::lock_guard<std::recursive_mutex>;

std::vector<uint8_t> FastInterface::lineBytes() const
{
    Guard guard(mutex());
    return bytes_;
}

std::vector<uint32_t> FastInterface::commandWords() const
{
    return vantro::test::decodeWords(lineBytes());
}

unsigned long FastInterface::polls() const
{
    Guard guard(mutex());
    return polls_;
}

void FastInterface::setStatusPeriod(unsigned polls)
{
    Guard guard(mutex());
    statusPeriod_ = polls;
}

void FastInterface::clear()
{
    Guard guard(mutex());
    bytes_.clear();
    pending_.clear();
    pendingNext_ = 0;
    haveFirst_ = false;
}

int FastInterface::onMap(uint64_t, size_t)
{
    // The interface lives on across engines: a half word stays half. An answer still on its
    // way is dropped (the next engine's set-up clears the receive FIFO).
    pending_.clear();
    pendingNext_ = 0;
    return 0;
}

uint8_t FastInterface::onRead(unsigned offset)
{
    const bool answering =
        pendingNext_ < pending_.size() && std::chrono::steady_clock::now() >= answerAt_;
    switch (offset) {
    case uart::kRbr:
        if (!answering)
            return 0;
        gap_ = true;
        return pending_[pendingNext_++];
    case uart::kLsr:
        if (gap_) {
            gap_ = false;
            return uart::kLsrThrEmpty | uart::kLsrTxEmpty;
        }
        return static_cast<uint8_t>(uart::kLsrThrEmpty | uart::kLsrTxEmpty | (answering ? uart::kLsrDataReady : 0));
    case uart::kMsr:
        // The interface withholds clear to send while it takes a byte in or answers a poll.
        return (gap_ || pendingNext_ < pending_.size()) ? 0 : uart::kMsrCts;
    default:
        return 0;
    }
}

void FastInterface::onWrite(unsigned offset, uint8_t value)
{
    if (offset == uart::kLcr) {
        lineControl_ = value;
        return;
    }
    if (offset != uart::kThr || (lineControl_ & uart::kLcrDlab))
        return;  // divisor latch or another register
    bytes_.push_back(value);
    gap_ = true;
    if (haveFirst_) {
        haveFirst_ = false;
    } else if (value >= 0x80) {
        const unsigned modules = value & 0x3F;
        const unsigned period = statusPeriod_;
        const unsigned long phase = period ? polls_ / period : 0;
        ++polls_;
        pending_.clear();
        pendingNext_ = 0;
        answerAt_ = std::chrono::steady_clock::now() + pollTime_;
        for (unsigned m = 0; m < 2 * modules; ++m)
            pending_.push_back(static_cast<uint8_t>((phase * 37 + m * 11) & 0xFF));
    } else if (value != 0x20 && value != 0x60 && value != 0x61) {
        haveFirst_ = true;
    }
}

void FastInterface::onDelay(unsigned ms)
{
    // Not the delay asked for: just enough to let the other threads run.
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

} // namespace vantro::stress
