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
#include "vantro_device.h"

namespace {

struct FuzzDevice {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t next = 0;
    RailModule *module = nullptr;
    uintptr_t base = 0;
    bool mapped = false;
    std::vector<std::pair<unsigned, uint8_t>> writes;
};

FuzzDevice g_device;

int deviceMap(void *, uint64_t base, size_t, uintptr_t *handle)
{
    g_device.base = static_cast<uintptr_t>(base);
    g_device.mapped = true;
    *handle = g_device.base;
    return 0;
}

int deviceUnmap(void *, uintptr_t handle, size_t)
{
    if (!g_device.mapped || handle != g_device.base)
        std::abort();  // the engine unmapped what it never mapped
    g_device.mapped = false;
    return 0;
}

uint8_t deviceRead(void *, uintptr_t)
{
    if (!g_device.mapped)
        std::abort();  // a register read without the port mapped
    if (g_device.next < g_device.size)
        return g_device.data[g_device.next++];
    // Out of input: an idle line, and the pump is asked to end.
    g_device.module->m_serialPort.RequestStop();
    return 0;
}

void deviceWrite(void *, uintptr_t port, uint8_t value)
{
    if (!g_device.mapped)
        std::abort();
    g_device.writes.emplace_back(static_cast<unsigned>(port - g_device.base), value);
}

void deviceDelay(void *, unsigned) {}

const vantro_device g_table = {"fuzz", nullptr, nullptr, deviceMap, deviceUnmap,
                               deviceRead, deviceWrite, deviceDelay};

void onStatus(_STATUS, _STATUS) {}
void onComplete(unsigned int, unsigned long) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = [] {
        vantro_platform_set_device(&g_table);
        return true;
    }();
    (void)installed;
    if (size < 3)
        return 0;

    const unsigned long modules = data[0] == 0 ? 1 : data[0];  // beyond 16 on purpose
    const unsigned long interval = data[1] % 4;
    const size_t commands = data[2] % 8;
    size_t at = 3;

    RailModule *module = new RailModule(0x3F8, interval, modules, onStatus);
    g_pRailModule = module;
    for (size_t i = 0; i < commands && at + 3 <= size; ++i, at += 3) {
        const unsigned long word = static_cast<unsigned long>(data[at]) << 8 | data[at + 1];
        module->EnqueueCommand(word, data[at + 2] & 1, (data[at + 2] & 2) ? onComplete : nullptr,
                               data[at + 2]);
    }

    g_device = FuzzDevice{};
    g_device.data = data + at;
    g_device.size = size - at;
    g_device.module = module;

    module->m_serialPort.Pump();

    if (g_device.mapped)
        std::abort();  // the pump ended with the port still mapped
    // The set-up programs the UART in one fixed order before anything else is written.
    static const std::pair<unsigned, uint8_t> setup[] = {
        {3, 0x80}, {0, 0x30}, {1, 0x00}, {3, 0x07}, {2, 0xC7}, {4, 0x0B}, {1, 0x0D}};
    if (g_device.writes.size() < 7)
        std::abort();
    for (size_t i = 0; i < 7; ++i) {
        if (g_device.writes[i] != setup[i])
            std::abort();
    }
    // After the set-up only the data register is written, one byte per command byte or poll.
    for (size_t i = 7; i < g_device.writes.size(); ++i) {
        if (g_device.writes[i].first != 0)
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
    return 0;
}
