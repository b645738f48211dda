// The serial port handler and pump fed a device whose every register read comes from the input.
//
// Input: module count, poll interval, a few commands to queue, then the bytes that successive
// register reads return (line status, modem status, received data, in whatever order the pump
// reads them). When the bytes run out the pump is asked to stop. The pump runs on the calling
// thread, so a run is deterministic apart from the clock the dispenser reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "RailModule.h"
#include "test_device.h"
#include "vantro_platform.h"

namespace {

// Every register read answers the next input byte; when they run out, an idle line, and the
// pump is asked to end.
class FuzzDevice : public vantro::test::TestDevice {
public:
    FuzzDevice() : TestDevice("fuzz") {}

    void start(const uint8_t *data, size_t size, RailModule *module)
    {
        std::lock_guard<std::recursive_mutex> guard(mutex());
        data_ = data;
        size_ = size;
        next_ = 0;
        module_ = module;
        writes_.clear();
        maps_ = unmaps_ = 0;
    }
    std::vector<std::pair<unsigned, uint8_t>> writes() const
    {
        std::lock_guard<std::recursive_mutex> guard(mutex());
        return writes_;
    }
    // Every mapping was released, and nothing else.
    bool released() const
    {
        std::lock_guard<std::recursive_mutex> guard(mutex());
        return !mapped() && maps_ == unmaps_;
    }

protected:
    int onMap(uint64_t, size_t) override
    {
        ++maps_;
        return 0;
    }
    int onUnmap() override
    {
        ++unmaps_;
        return 0;
    }
    uint8_t onRead(unsigned) override
    {
        if (!mapped())
            std::abort();  // a register read without the port mapped
        if (next_ < size_)
            return data_[next_++];
        module_->m_serialPort.RequestStop();
        return 0;
    }
    void onWrite(unsigned offset, uint8_t value) override
    {
        if (!mapped())
            std::abort();
        writes_.emplace_back(offset, value);
    }

private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t next_ = 0;
    RailModule *module_ = nullptr;
    std::vector<std::pair<unsigned, uint8_t>> writes_;
    int maps_ = 0, unmaps_ = 0;
};

FuzzDevice &device()
{
    static FuzzDevice fuzzDevice;
    return fuzzDevice;
}

void onStatus(_STATUS, _STATUS) {}

std::vector<unsigned long> g_completed;  // user values (the command's index), in order
void onComplete(unsigned int result, unsigned long user)
{
    if (result != 0)
        std::abort();
    g_completed.push_back(user);
}

// The bytes of a command word on the line.
std::vector<uint8_t> lineBytes(unsigned long word)
{
    if (word == 0x20 || word == 0x60 || word == 0x61)
        return {static_cast<uint8_t>(word)};
    return {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzDevice &fuzzDevice = device();  // installed at its first use
    if (size < 3)
        return 0;

    const unsigned long modules = data[0] == 0 ? 1 : data[0];  // beyond 16 on purpose
    const unsigned long interval = data[1] % 4;
    const size_t commands = data[2] % 8;
    size_t at = 3;

    RailModule *module = new RailModule(0x3F8, interval, modules, onStatus);
    g_pRailModule = module;
    std::vector<unsigned long> words;
    for (size_t i = 0; i < commands && at + 3 <= size; ++i, at += 3) {
        const unsigned long word = static_cast<unsigned long>(data[at]) << 8 | data[at + 1];
        if (module->EnqueueCommand(word, data[at + 2] & 1, onComplete, words.size()) == 0)
            words.push_back(word);
    }
    g_completed.clear();

    fuzzDevice.start(data + at, size - at, module);
    module->m_serialPort.Pump();
    if (!fuzzDevice.released())
        std::abort();  // the pump ended with the port still mapped, or unmapped it twice
    const std::vector<std::pair<unsigned, uint8_t>> writes = fuzzDevice.writes();
    // The set-up programs the UART in one fixed order before anything else is written.
    static const std::pair<unsigned, uint8_t> setup[] = {
        {3, 0x80}, {0, 0x30}, {1, 0x00}, {3, 0x07}, {2, 0xC7}, {4, 0x0B}, {1, 0x0D}};
    if (writes.size() < 7)
        std::abort();
    for (size_t i = 0; i < 7; ++i) {
        if (writes[i] != setup[i])
            std::abort();
    }
    // After the set-up only the data register is written, one byte per command byte or poll.
    for (size_t i = 7; i < writes.size(); ++i) {
        if (writes[i].first != 0)
            std::abort();
    }

    // Reports the pump produced are run, as the dispatcher thread would.
    ICallback *callback = nullptr;
    while (module->m_callbackDispatcher.CallbackQueue()->DequeueCallback(0, &callback) == 0 &&
           callback) {
        callback->Dispatch();
        delete callback;
    }
    delete module;
    g_pRailModule = nullptr;

    // A completed command went out whole: in the order of completion, each one's bytes follow
    // one another on the line, with nothing but polls, the line's own solenoid-offs and the
    // first byte of a command dropped half sent (clear to send held in its middle) between them.
    const uint8_t pollByte = static_cast<uint8_t>((modules & 0xFF) | 0x80);
    std::vector<bool> completed(words.size(), false);
    for (unsigned long index : g_completed)
        if (index < words.size())
            completed[index] = true;
    std::vector<bool> droppedFirst(256, false);
    for (size_t i = 0; i < words.size(); ++i)
        if (!completed[i])
            droppedFirst[lineBytes(words[i])[0]] = true;
    size_t pos = 7;
    for (unsigned long index : g_completed) {
        if (index >= words.size())
            std::abort();  // a completion nobody queued
        const std::vector<uint8_t> bytes = lineBytes(words[index]);
        for (;;) {
            bool match = pos + bytes.size() <= writes.size();
            for (size_t i = 0; match && i < bytes.size(); ++i)
                match = writes[pos + i].second == bytes[i];
            if (match) {
                pos += bytes.size();
                break;
            }
            if (pos >= writes.size() ||
                (writes[pos].second != pollByte && writes[pos].second != 0x20 && !droppedFirst[writes[pos].second]))
                std::abort();  // completed, yet not all of its bytes went out
            ++pos;
        }
    }
    return 0;
}
