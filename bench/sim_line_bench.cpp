// How busy the engine keeps the simulated line, and how fast a contact change reaches the
// status callback. Runs the real engine on the simulator in real time (about 20 s).
//
// usage: sim_line_bench [--json]
#include "sim_trace.h"
#include "vantro_sim.h"
#include "vantrocontrol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double kBaud = 2400.0;
constexpr double kFrameBits = 11.0;          // start, 8 data, 2 stop
constexpr double kTakenAtBits = 9.5;         // a receiver takes a byte in the middle of the stop bit
constexpr unsigned kWords = 500;
constexpr unsigned kLatencySamples = 24;

std::mutex g_mutex;
std::condition_variable g_changed;
// The latest status and its time change together under g_mutex, so a reader holding the lock sees
// a matching pair.
_STATUS g_status{};
Clock::time_point g_statusTime;
std::atomic<unsigned> g_completed{0};

void onStatus(_STATUS status, _STATUS)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_status = status;
    g_statusTime = Clock::now();
    g_changed.notify_all();
}

void onCompletion(unsigned, unsigned long) { ++g_completed; }

// Polls about once a millisecond and gives false once the timeout has passed. The condition is
// tested before the clock, so one that already holds succeeds even with a timeout of zero.
template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The pump looks at the line again after back-off delays of 0, 1, 2, ... whole milliseconds:
// at 0, 0, 1, 3, 6, 10 ... ms after a busy pass. The first look at or after `ready` writes.
double firstLookAtOrAfter(double readyMs)
{
    // For a ready time of 4.208 ms the sum runs 0, 1, 3, 6 and stops at 6, the first look that is
    // not too early. A ready time of zero or less gives 0.
    double at = 0;
    for (unsigned d = 0; at < readyMs; ++d)
        at += d;
    return at;
}

} // namespace

int main(int argc, char **argv)
{
    const bool json = argc > 1 && std::strcmp(argv[1], "--json") == 0;
    setenv("VANTRO_DEVICE", "sim", 1);
    auto &sim = vantro::sim::Simulator::instance();
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dirTemplate[] = "/tmp/vantro-sim-bench-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string trace = std::string(dirTemplate) + "/trace";
    sim.setMaxStallMillis(0);
    sim.traceTo(trace);
    if (RailInitialize(0x3F8, 0, 0, 16, onStatus) != 0) {
        std::fprintf(stderr, "RailInitialize failed\n");
        return 1;
    }
    waitFor([&] { return sim.mapped(); }, 10000ms);

    // 1. Throughput of 500 two-byte train commands.
    sim.holdCts(true);
    // The line has to go quiet under the hold before the trace is measured, so that bytes sent
    // earlier fall before traceStart and stay out of the throughput.
    waitFor([&] { return sim.lineIdle(); }, 10000ms);
    const size_t traceStart = vantro::test::readTrace(trace).size();
    // All words are queued while the line is held, so the release meets a full backlog and queuing
    // time does not slow the measured rate. The high byte runs from 1 to 14 and the low byte from
    // 1 to 80: i = 0 gives 0x0101, i = 499 gives 0x0A14.
    for (unsigned i = 0; i < kWords; ++i)
        RailEnqueueCommand(((i % 14) + 1) << 8 | (i % 80 + 1), 0, onCompletion, i);
    sim.holdCts(false);
    if (!waitFor([] { return g_completed == kWords; }, 60000ms)) {
        std::fprintf(stderr, "the commands did not all go out\n");
        return 1;
    }
    waitFor([&] { return sim.lineIdle(); }, 10000ms);
    std::vector<vantro::test::TraceByte> bytes;
    for (const auto &b : vantro::test::readTrace(trace))
        bytes.push_back(b);
    std::vector<uint64_t> tx;
    for (size_t i = traceStart; i < bytes.size(); ++i)
        if (bytes[i].fromPc)
            tx.push_back(bytes[i].micros);
    // The commands' bytes are the first 2 x 500 the PC sent after the release.
    tx.resize(std::min<size_t>(tx.size(), 2 * kWords));
    const double seconds = (tx.back() - tx.front()) / 1e6;
    // The time runs from the first byte to the last, so 1000 bytes span 999 intervals; dividing
    // the full count would overstate the rate.
    const double achieved = (tx.size() - 1) / seconds;
    const double lineLimit = kBaud / kFrameBits;
    const char *delayText = std::getenv("VANTRO_SIM_CTS_DELAY_US");
    // An unset or empty variable means 250 microseconds, which is 0.25 ms.
    const double ctsDelayMs = (delayText && *delayText ? std::atof(delayText) : 250.0) / 1000.0;
    const double ctsBackMs = kTakenAtBits * 1000.0 / kBaud + ctsDelayMs;
    // With the default delay, clear to send is back after 3.958 + 0.25 = 4.208 ms and the pump
    // notices at 6 ms, which permits 166.7 bytes/s. The frame time of 4.583 ms is the floor,
    // because an earlier look cannot make the line carry bytes faster.
    const double writeEveryMs = std::max(firstLookAtOrAfter(ctsBackMs), kFrameBits * 1000.0 / kBaud);
    const double permitted = 1000.0 / writeEveryMs;

    // 2. Contact change to status callback, against one poll cycle.
    const uint64_t pollsBefore = sim.state().polls;
    // Start time and poll count are taken together; the average cycle is later the time for the
    // whole loop divided by the polls made in it.
    const auto cycleStart = Clock::now();
    std::vector<double> latencies;
    for (unsigned i = 0; i < kLatencySamples; ++i) {
        // Vary where in the poll cycle the change falls.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 7) + 11));
        // Even steps switch the contact on and odd steps off, so each step after the first undoes
        // the one before and gives a real change to report.
        const bool on = i % 2 == 0;
        _STATUS before;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            before = g_status;
        }
        (void)before;
        const auto t0 = Clock::now();
        sim.setContact(7, 7, on ? vantro::sim::ContactMode::On : vantro::sim::ContactMode::Off);
        // The lock is taken only after the contact has changed. A status that arrives in between
        // is not lost, because wait_for tests the condition before it sleeps.
        std::unique_lock<std::mutex> lock(g_mutex);
        bool seen = g_changed.wait_for(lock, 5s, [&] {
            const bool bit = g_status.data[15] & 0x02;  // module 7 contact 7: high byte, bit 1
            // The bit alone is not enough: the time check rejects a status stored before this
            // change. Byte 15 is 2 x 7 + 1, the second of module 7's two bytes.
            return bit == on && g_statusTime >= t0;
        });
        if (!seen) {
            std::fprintf(stderr, "the change was not reported\n");
            return 1;
        }
        // wait_for returns with the lock held, so onStatus cannot replace g_statusTime while it is
        // read here.
        latencies.push_back(ms(g_statusTime - t0));
    }
    const double pollCycleMs = ms(Clock::now() - cycleStart) / double(sim.state().polls - pollsBefore);
    sim.setContact(7, 7, vantro::sim::ContactMode::Track);
    RailFinalize();
    std::sort(latencies.begin(), latencies.end());
    double mean = 0;
    for (double l : latencies)
        mean += l;
    mean /= latencies.size();
    // With 24 samples this is index 12 of the sorted list, the upper of the two middle values.
    const double median = latencies[latencies.size() / 2];
    const double worst = latencies.back();
    // Two bytes for each of 16 modules: 32 x 4.583 = 146.7 ms.
    const double answerMs = 32 * kFrameBits * 1000.0 / kBaud;

    if (json) {
        std::printf("{\"achieved_bytes_per_s\": %.3f, \"line_limit_bytes_per_s\": %.3f, "
                    "\"backoff_limit_bytes_per_s\": %.3f, \"poll_cycle_ms\": %.3f, "
                    "\"latency_median_ms\": %.3f, \"latency_mean_ms\": %.3f, \"latency_max_ms\": %.3f}\n",
                    achieved, lineLimit, permitted, pollCycleMs, median, mean, worst);
        return 0;
    }
    std::printf("Simulated line, %u two-byte train commands (%zu bytes)\n", kWords, tx.size());
    std::printf("  achieved:                      %7.1f bytes/s\n", achieved);
    std::printf("  line limit (2400 / 11):        %7.1f bytes/s   ratio %.3f\n", lineLimit, achieved / lineLimit);
    std::printf("  permitted by the back-off:     %7.1f bytes/s   ratio %.3f\n", permitted, achieved / permitted);
    std::printf("    the interface takes a byte %.3f ms after its start bit (9.5 bits) and gives clear\n"
                "    to send back %.3f ms later, at %.3f ms; the pump looks again 0, 0, 1, 3, 6, 10 ms\n"
                "    after a write (back-off 0, 1, 2, ... ms), so it writes every %.0f ms: %.1f bytes/s,\n"
                "    %.3f of the line's limit\n",
                kTakenAtBits * 1000.0 / kBaud, ctsDelayMs, ctsBackMs, writeEveryMs, permitted,
                permitted / lineLimit);
    std::printf("Contact change to status callback, %u changes, 16 modules polled\n", kLatencySamples);
    std::printf("  one poll cycle:                %7.1f ms (answer alone %.1f ms)\n", pollCycleMs, answerMs);
    std::printf("  median:                        %7.1f ms   ratio %.3f of a poll cycle\n", median, median / pollCycleMs);
    std::printf("  mean:                          %7.1f ms   ratio %.3f\n", mean, mean / pollCycleMs);
    std::printf("  worst:                         %7.1f ms   ratio %.3f (a change just after a poll\n"
                "                                 sampled waits for the next one: up to 2 cycles)\n",
                worst, worst / pollCycleMs);
    return 0;
}
