/*
 * Keeps a simulated world in the test's process and serves it on a pseudo-terminal from a thread
 * of its own, while the test steers and reads it from another. The world lives as long as the
 * object; hanging up ends just the terminal pair and its thread, so decoded words and poll times
 * carry on over a reconnection. Both threads meet at the world's mutex, which guards the recorded
 * times too.
 */
#include "pty_interface.h"

#include "command_decoder.h"

#include "pty_far_end.h"
#include "vantro_sim.h"
#include "world.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

namespace vantro::test {

using vantro::line::Nanos;

PtyInterface::PtyInterface(std::string link)
    : link_(std::move(link)), world_(std::make_unique<vantro::sim::World>())
{
    world_->attachPc(vantro::line::kTestInterfaceDeliveryAllowance);
    // Simulated time runs from the world's origin on the monotonic clock.
    const Nanos origin =
        std::chrono::duration_cast<std::chrono::nanoseconds>(world_->origin_.time_since_epoch()).count();
    // The callback gets times counted from the world's origin: with an origin of 5000 ns, a poll
    // at 20 is kept as 5020. It takes no lock itself, so it relies on the world's mutex being held
    // when it runs.
    world_->iface_.watchPolls([this, origin](Nanos at) { pollTimes_.push_back(origin + at); });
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
    // Held locally until it is fully set up: a throw below leaves line_ empty and no thread
    // started.
    auto line = std::make_unique<vantro::sim::PtyFarEnd>();
    std::string error;
    if (!line->open(&error))
        throw std::runtime_error(error);
    if (!link_.empty() && !line->makeLink(link_, &error))
        throw std::runtime_error(error);
    slave_ = line->path();
    // Set before the thread starts. It locks the world's mutex itself, so it must be called
    // without that mutex held.
    line->answerHandedOver = [this](Nanos at) {
        std::lock_guard<std::mutex> lock(world_->mutex_);
        answerEnds_.push_back(at);
    };
    {
        // What came for the PC while the far end was away is lost with the old pair.
        std::lock_guard<std::mutex> lock(world_->mutex_);
        world_->sync(false);
        world_->takeForPc();
    }
    // The thread reads line_, so the member is filled first and hangUp() empties it only after the
    // join.
    line_ = std::move(line);
    thread_ = std::thread([this] {
        if (!line_->serve(*world_))
            std::perror("test far end: poll");
    });
}

void PtyInterface::hangUp()
{
    // Nothing to do after an earlier hangUp(), so the destructor and comeBack() may follow one.
    if (!line_)
        return;
    line_->stop();
    thread_.join();
    line_.reset();
}

void PtyInterface::comeBack()
{
    hangUp();
    open();
}

void PtyInterface::setContact(unsigned module, unsigned contact, bool on)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    world_->setContact(module, contact, on ? vantro::sim::ContactMode::On : vantro::sim::ContactMode::Off);
}

void PtyInterface::onNextByte(uint8_t byte, bool switchOff, std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    // armed belongs to the callback and lets action run once; another onNextByte() replaces the
    // callback with a newly armed one.
    world_->pcByteSeen = [this, byte, switchOff, action, armed = true](uint8_t b) mutable {
        if (!armed || b != byte)
            return;
        armed = false;
        // This byte is on its way to the interface; none after it.
        world_->pcLineDead = true;
        if (switchOff)
            world_->setInterfacePowered(false);
        action();
    };
}

void PtyInterface::revive()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    // A byte still being waited for is forgotten too, so it cannot cut the revived line.
    world_->pcByteSeen = nullptr;
    world_->pcLineDead = false;
    world_->setInterfacePowered(true);
}

void PtyInterface::answerPolls(bool answer)
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    world_->answerPolls(answer);
}

std::vector<uint32_t> PtyInterface::words()
{
    return afterLineStart(allWords());
}

std::vector<uint32_t> PtyInterface::allWords()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    return world_->iface_.decodedWords();
}

unsigned PtyInterface::polls()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    return static_cast<unsigned>(pollTimes_.size());
}

unsigned PtyInterface::violations()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    return static_cast<unsigned>(world_->violations());
}

std::vector<Nanos> PtyInterface::pollTimes()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    world_->sync(false);
    return pollTimes_;
}

std::vector<Nanos> PtyInterface::answerEnds()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    return answerEnds_;
}

unsigned PtyInterface::bytesReceived()
{
    std::lock_guard<std::mutex> lock(world_->mutex_);
    return static_cast<unsigned>(world_->pcBytes());
}

bool PtyInterface::waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds guard)
{
    // pred runs with no lock held here, so it may call the accessors, which take the world's
    // mutex.
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for what came true during the final sleep; with a guard of 0 this is the only
    // one.
    return pred();
}

} // namespace vantro::test
