// In-process cost of the control engine: queuing, clearing, dispatching, memory per command.
//
// The engine runs against a device whose line never asserts clear to send, so the pump backs
// off and nothing leaves the queue: every command queued stays there until it is cleared.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>
#include <vector>

#include "CallbackDispatcher.h"
#include "ICallback.h"
#include "test_device.h"
#include "vantro_platform.h"
#include "vantro_uart16550.h"
#include "vantrocontrol.h"

namespace {

// ---- A line that is held: the interface never asserts clear to send. ----

constexpr uintptr_t kBase = 0x3F8;

class HeldLine : public vantro::test::TestDevice {
public:
    HeldLine() : TestDevice("held-line") {}

protected:
    uint8_t onRead(unsigned offset) override
    {
        // The transmitter is empty and nothing arrives; clear to send stays withheld.
        return offset == vantro::uart::kLsr ? vantro::uart::kLsrThrEmpty | vantro::uart::kLsrTxEmpty
                                                 : 0x00;
    }
    void onWrite(unsigned, uint8_t) override {}
    // The pump's back-off really sleeps, so that it leaves the queuing threads their cores.
    // (The delays a user's pump sleeps, in the platform's delay() on the simulated device,
    // are pump_bench's.)
    void onDelay(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

void ignoreStatus(_STATUS, _STATUS) {}

// One engine for the whole process, started before the first benchmark that needs it.
void startEngine()
{
    static bool started = false;
    if (started)
        return;
    static HeldLine *const heldLine = new HeldLine;  // installed until the process ends
    (void)heldLine;
    const RCSTATUS rc = RailInitialize(kBase, 0, 0, 4, ignoreStatus);
    if (rc) {
        std::fprintf(stderr, "RailInitialize failed: 0x%x\n", rc);
        std::exit(1);
    }
    started = true;
    std::atexit([] {
        RailClearQueue(nullptr);
        RailFinalize();
    });
}

void engineSetup(const benchmark::State &) { startEngine(); }
void engineTeardown(const benchmark::State &) { RailClearQueue(nullptr); }

// Train speed 5 for train 12: a two-byte command word.
constexpr unsigned long kTrainCommand = 0x050C;

// ---- RailEnqueueCommand throughput ----

long contextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Context switches of the whole process per 1,000 commands: a contended queue mutex puts
// its waiters to sleep in the kernel.
void countSwitches(benchmark::State &state, long before)
{
    if (state.thread_index() == 0)
        state.counters["switches_per_1k"] = benchmark::Counter(
            static_cast<double>(contextSwitches() - before) * 1000.0 /
            static_cast<double>(state.iterations() * state.threads()));
}

void BM_RailEnqueueCommand(benchmark::State &state)
{
    const long switches = contextSwitches();
    for (auto _ : state) {
        if (RailEnqueueCommand(kTrainCommand, 0, nullptr, 0) != 0)
            state.SkipWithError("RailEnqueueCommand failed");
    }
    state.SetItemsProcessed(state.iterations());
    countSwitches(state, switches);
}
// Fixed counts keep the queue (and the memory it holds) bounded: every command stays queued
// until the teardown clears them.
BENCHMARK(BM_RailEnqueueCommand)
    ->Setup(engineSetup)->Teardown(engineTeardown)
    ->Iterations(2000000)->Threads(1)
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RailEnqueueCommand)
    ->Setup(engineSetup)->Teardown(engineTeardown)
    ->Iterations(1000000)->Threads(2)
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RailEnqueueCommand)
    ->Setup(engineSetup)->Teardown(engineTeardown)
    ->Iterations(500000)->Threads(4)
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_RailEnqueueCommand)
    ->Setup(engineSetup)->Teardown(engineTeardown)
    ->Iterations(250000)->Threads(8)
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// Reference for the figures above: the same work without the engine, a heap object appended
// to a std::deque under a default pthread mutex, to tell the engine's cost from the lock's.
struct ReferenceCommand {
    virtual ~ReferenceCommand() = default;
    unsigned long word = kTrainCommand, completion = 0, userValue = 0;
};
pthread_mutex_t g_referenceMutex = PTHREAD_MUTEX_INITIALIZER;
std::deque<ReferenceCommand *> g_referenceQueue;

void referenceTeardown(const benchmark::State &)
{
    for (ReferenceCommand *command : g_referenceQueue)
        delete command;
    g_referenceQueue.clear();
}

void BM_MutexDequeReference(benchmark::State &state)
{
    const long switches = contextSwitches();
    for (auto _ : state) {
        auto *command = new ReferenceCommand;
        pthread_mutex_lock(&g_referenceMutex);
        g_referenceQueue.push_back(command);
        pthread_mutex_unlock(&g_referenceMutex);
    }
    state.SetItemsProcessed(state.iterations());
    countSwitches(state, switches);
}
BENCHMARK(BM_MutexDequeReference)
    ->Teardown(referenceTeardown)
    ->Iterations(2000000)->Threads(1)
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_MutexDequeReference)
    ->Teardown(referenceTeardown)
    ->Iterations(250000)->Threads(8)
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// ---- RailClearQueue of 100,000 waiting commands ----

void BM_RailClearQueue(benchmark::State &state)
{
    const long count = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        for (long i = 0; i < count; ++i)
            RailEnqueueCommand(kTrainCommand, 0, nullptr, 0);
        state.ResumeTiming();
        unsigned long dropped = 0;
        RailClearQueue(&dropped);
        if (dropped != static_cast<unsigned long>(count))
            state.SkipWithError("RailClearQueue dropped the wrong number of commands");
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RailClearQueue)
    ->Setup(engineSetup)->Teardown(engineTeardown)
    ->Arg(100000)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// ---- Memory per waiting command ----

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Resident-set growth while 1,000,000 commands wait. Run it in a process of its own (the
// runner does), so that no memory freed by an earlier benchmark is reused.
void BM_MemoryPerWaitingCommand(benchmark::State &state)
{
    const long count = state.range(0);
    double perCommand = 0;
    for (auto _ : state) {
        RailClearQueue(nullptr);
        malloc_trim(0);
        const long before = residentBytes();
        for (long i = 0; i < count; ++i)
            RailEnqueueCommand(kTrainCommand, 0, nullptr, 0);
        const long after = residentBytes();
        perCommand = static_cast<double>(after - before) / static_cast<double>(count);
        RailClearQueue(nullptr);
    }
    state.counters["bytes_per_command"] = perCommand;
}
BENCHMARK(BM_MemoryPerWaitingCommand)
    ->Setup(engineSetup)->Teardown(engineTeardown)
    ->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Dispatch latency: a report's queuing to its callback ----

using Clock = std::chrono::steady_clock;

struct LatencyLog {
    std::vector<double> micros;
    std::atomic<unsigned> done{0};
};

class TimedCallback : public ICallback {
public:
    TimedCallback(LatencyLog *log, Clock::time_point queued) : m_log(log), m_queued(queued) {}
    RCSTATUS Dispatch() override
    {
        const auto now = Clock::now();
        m_log->micros.push_back(
            std::chrono::duration<double, std::micro>(now - m_queued).count());
        m_log->done.fetch_add(1, std::memory_order_release);
        return 0;
    }

private:
    LatencyLog *m_log;
    Clock::time_point m_queued;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1,
                                  static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

// Reports come one at a time, as the pump produces them (a byte takes 4.6 ms on the line):
// each is queued while the dispatcher sleeps on its semaphore, so the figure includes waking it.
void BM_DispatchLatency(benchmark::State &state)
{
    const unsigned samples = static_cast<unsigned>(state.range(0));
    CallbackDispatcher dispatcher;
    if (dispatcher.StartDispatcher() != 0) {
        state.SkipWithError("StartDispatcher failed");
        return;
    }
    LatencyLog log;
    log.micros.reserve(samples * 8);
    unsigned expected = 0;
    for (auto _ : state) {
        for (unsigned i = 0; i < samples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++expected;
            dispatcher.ScheduleCallback(new TimedCallback(&log, Clock::now()));
            while (log.done.load(std::memory_order_acquire) != expected)
                std::this_thread::yield();
        }
    }
    dispatcher.StopDispatcher();
    state.counters["median_us"] = percentile(log.micros, 0.50);
    state.counters["p99_us"] = percentile(log.micros, 0.99);
    state.counters["max_us"] = percentile(log.micros, 1.0);
    state.counters["samples"] = static_cast<double>(log.micros.size());
}
BENCHMARK(BM_DispatchLatency)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
