// libvantro: plain entry points for the layout on top of the control engine,
// and the 256-contact table decoded from the engine's S88 status records.

#include "vantro.h"

#include <vantrocontrol.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

const int kModules = 16;
const int kContacts = 16;

// Words the interface takes as one byte: solenoid off, go, stop.
const unsigned int kSolenoidOff = 0x20;
const unsigned int kGo = 0x60;
const unsigned int kStop = 0x61;
// Never sent; keeps a train word out of the one-byte set.
const unsigned int kTwoByteMark = 0x10000;

// Commands queued through this library whose completion has not run yet. closeVantro
// forgets them and starts a new run; a call that counted its word in an earlier run
// takes nothing back from this one.
std::mutex _sentMutex;
std::condition_variable _sentCondition;
unsigned long _outstanding = 0;
unsigned long _completed = 0;
unsigned long _run = 0;

void sentCompletion(unsigned int, unsigned long)
{
    std::lock_guard<std::mutex> lock(_sentMutex);
    if (_outstanding > 0)
        --_outstanding;
    ++_completed;
    _sentCondition.notify_all();
}

// Queues one word, counted until its completion runs; 1 when the engine took it.
int queueWord(unsigned int word, int priority)
{
    unsigned long run;
    {
        std::lock_guard<std::mutex> lock(_sentMutex);
        ++_outstanding;
        run = _run;
    }
    RCSTATUS rc = RailEnqueueCommand(word, priority > 0 ? 1u : 0u, sentCompletion, 0);
    if (rc != 0) {
        std::lock_guard<std::mutex> lock(_sentMutex);
        if (run == _run && _outstanding > 0)
            --_outstanding;
        _sentCondition.notify_all();
        return 0;
    }
    return 1;
}

// The fields of a command word: an id is its low byte, a speed the four bits above it.
// A value outside its field would spill into the neighbouring bits and name another
// command, train or element.
bool validId(int id) { return id >= 0 && id <= 0xFF; }
bool validSpeed(int speed) { return speed >= 0 && speed <= 0x0F; }

// A train word that falls into the one-byte set would go out as solenoid off,
// go or stop; marked, it goes out as its two bytes.
unsigned int trainWord(unsigned int word)
{
    if (word == kSolenoidOff || word == kGo || word == kStop)
        word |= kTwoByteMark;
    return word;
}

} // namespace

// _newStatus is written on the dispatcher thread and read by getState on any
// thread: its entries are loaded and stored whole, one byte at a time.
static unsigned char _newStatus[kModules * kContacts];
static unsigned char _oldStatus[kModules * kContacts];
// Set by initVantro, which may run while the dispatcher thread reads it.
static std::atomic<void (*)(int, int, bool)> _pfnVantroStatusCallback{nullptr};

static void internalCallBack(_STATUS newStatus, _STATUS /*previousStatus*/)
{
    for (int m = 0; m < kModules; ++m) {
        unsigned int word = newStatus.data[2 * m] | (newStatus.data[2 * m + 1] << 8);
        for (int c = 1; c <= kContacts; ++c) {
            int entry = m * kContacts + (c - 1);
            unsigned char value = (word >> (16 - c)) & 1u;
            __atomic_store_n(&_newStatus[entry], value, __ATOMIC_RELAXED);
            void (*callback)(int, int, bool) = _pfnVantroStatusCallback.load();
            if (callback != nullptr && value != _oldStatus[entry])
                callback(m, c, value != 0);
        }
    }
    for (int entry = 0; entry < kModules * kContacts; ++entry)
        _oldStatus[entry] = _newStatus[entry];
}

extern "C" {

int initVantro(unsigned long moduleCount, void (*pfnCallback)(int, int, bool),
               unsigned long pollInterval, unsigned long portBase)
{
    _pfnVantroStatusCallback = pfnCallback;
    return RailInitialize(portBase, 0, pollInterval, moduleCount, internalCallBack) == 0 ? 1 : 0;
}

int closeVantro(void)
{
    if (RailFinalize() != 0)
        return 0;
    // The engine dropped whatever still waited; those completions never run.
    std::lock_guard<std::mutex> lock(_sentMutex);
    _outstanding = 0;
    ++_run;
    _sentCondition.notify_all();
    return 1;
}

int go(int priority)
{
    return queueWord(kGo, priority);
}

int stop(int priority)
{
    return queueWord(kStop, priority);
}

int setResetMode(bool resetOn, int priority)
{
    return queueWord(resetOn ? 0xC0u : 0x80u, priority);
}

_SENSORSTATE getState(void)
{
    _SENSORSTATE state;
    for (int entry = 0; entry < kModules * kContacts; ++entry)
        state.state[entry] = __atomic_load_n(&_newStatus[entry], __ATOMIC_RELAXED);
    return state;
}

int setElement(int elementid, bool straightorgreen, int priority)
{
    if (!validId(elementid))
        return 0;
    unsigned int word = static_cast<unsigned int>(elementid) | (straightorgreen ? 0x2100u : 0x2200u);
    int switched = queueWord(word, priority);
    int released = queueWord(kSolenoidOff, 0);
    return switched && released ? 1 : 0;
}

int setTrain(int trainid, int speed, bool function_on, int priority)
{
    if (!validId(trainid) || !validSpeed(speed))
        return 0;
    unsigned int word = static_cast<unsigned int>(trainid) | (static_cast<unsigned int>(speed) << 8);
    if (function_on)
        word |= 0x1000u;
    return queueWord(trainWord(word), priority);
}

int changeTrainDirection(int trainid, bool function_on, int priority)
{
    if (!validId(trainid))
        return 0;
    unsigned int word = static_cast<unsigned int>(trainid) | (function_on ? 0x1F00u : 0x0F00u);
    return queueWord(trainWord(word), priority);
}

int waitForSentCommands(unsigned int idleMilliseconds)
{
    std::unique_lock<std::mutex> lock(_sentMutex);
    while (_outstanding > 0) {
        unsigned long seen = _completed;
        bool moved = _sentCondition.wait_for(lock, std::chrono::milliseconds(idleMilliseconds),
                                             [&] { return _outstanding == 0 || _completed != seen; });
        if (!moved)
            return 0;
    }
    return 1;
}

int getLineHealth(_LINEHEALTH *health)
{
    if (health == nullptr)
        return 0;
    *health = _LINEHEALTH{};
    _RAILHEALTH rail;
    if (RailGetHealth(&rail) != 0)
        return 0;
    health->bytesSent = rail.bytesSent;
    health->bytesReceived = rail.bytesReceived;
    health->pollsAnswered = rail.responses;
    health->commandsWaiting = rail.commandsWaiting;
    health->pumpRunning = rail.pumpRunning != 0;
    health->lastError = rail.lastError;
    return 1;
}

int getLineReason(char *reason, unsigned long size)
{
    if (reason == nullptr || size == 0)
        return 0;
    return RailGetLineReason(reason, size) == 0 ? 1 : 0;
}

int getErrorText(unsigned int error, char *text, unsigned long size)
{
    return RailGetErrorText(error, text, size) == 0 ? 1 : 0;
}

} // extern "C"
