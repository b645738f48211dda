// libvantro's decoding of S88 status records into contacts, fed any sequence of records.
//
// The engine is faked: RailInitialize keeps the status callback that initVantro hands it, and
// the input's 32-byte records go straight to that callback. Every report must name a contact
// that changed against the table last reported, in ascending order, with the bit's value, and
// getState must show the decoded record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vantro.h"
#include "vantrocontrol.h"

namespace {

void (*g_statusCallback)(_STATUS, _STATUS) = nullptr;

struct Report {
    int module, contact;
    bool value;
};
std::vector<Report> g_reports;

void onContact(int module, int contact, bool value)
{
    g_reports.push_back({module, contact, value});
}

bool bitOf(const _STATUS &status, int module, int contact)
{
    const unsigned word = status.data[2 * module] | (status.data[2 * module + 1] << 8);
    return (word >> (16 - contact)) & 1;
}

} // namespace

// The engine's functions, as far as libvantro's decoding needs them.
extern "C" {
RCSTATUS RailInitialize(unsigned long, unsigned long, unsigned long, unsigned long,
                        void (*pfnStatusCallback)(_STATUS, _STATUS))
{
    g_statusCallback = pfnStatusCallback;
    return 0;
}
RCSTATUS RailFinalize(void) { return 0; }
RCSTATUS RailEnqueueCommand(unsigned long, unsigned int, void (*)(unsigned int, unsigned long),
                            unsigned long)
{
    return 0;
}
RCSTATUS RailClearQueue(unsigned long *droppedCount)
{
    if (droppedCount)
        *droppedCount = 0;
    return 0;
}
RCSTATUS RailGetHealth(_RAILHEALTH *health)
{
    *health = _RAILHEALTH{};
    return RC_NOT_INITIALIZED;
}
RCSTATUS RailGetLineReason(char *reason, unsigned long size)
{
    if (reason && size)
        reason[0] = '\0';
    return RC_NOT_INITIALIZED;
}
RCSTATUS RailGetErrorText(RCSTATUS, char *text, unsigned long size)
{
    if (!text || !size)
        return 22;
    text[0] = '\0';
    return 0;
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: whether a contact callback is registered at all.
    const bool withCallback = (data[0] & 1) != 0;
    initVantro(4, withCallback ? onContact : nullptr, 0, 0x3F8);
    if (!g_statusCallback)
        std::abort();

    // The table as last reported carries over from earlier inputs, as it does over restarts.
    _SENSORSTATE reported = getState();
    _STATUS previous = {};
    for (size_t at = 1; at + sizeof(_STATUS) <= size; at += sizeof(_STATUS)) {
        _STATUS status;
        std::memcpy(status.data, data + at, sizeof status.data);
        g_reports.clear();
        g_statusCallback(status, previous);

        size_t next = 0;
        int lastEntry = -1;
        for (int m = 0; m < 16; ++m) {
            for (int c = 1; c <= 16; ++c) {
                const int entry = m * 16 + c - 1;
                const bool value = bitOf(status, m, c);
                const bool changed = value != (reported.state[entry] != 0);
                if (!withCallback || !changed)
                    continue;
                // This contact must be the next report, and no report may come in between.
                if (next >= g_reports.size())
                    std::abort();
                const Report &r = g_reports[next++];
                if (r.module != m || r.contact != c || r.value != value || entry <= lastEntry)
                    std::abort();
                lastEntry = entry;
            }
        }
        if (next != g_reports.size())
            std::abort();  // a report for a contact that did not change

        const _SENSORSTATE state = getState();
        for (int m = 0; m < 16; ++m) {
            for (int c = 1; c <= 16; ++c) {
                if (state.state[m * 16 + c - 1] != (bitOf(status, m, c) ? 1 : 0))
                    std::abort();
            }
        }
        reported = state;
        previous = status;
    }
    closeVantro();
    return 0;
}
