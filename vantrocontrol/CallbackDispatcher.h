// Runs the queued reports one at a time, in arrival order, on a thread of its own.
#pragma once

#include <pthread.h>

#include <atomic>

#include "InterlockedCallbackQueue.h"

class CallbackDispatcher {
public:
    CallbackDispatcher();
    // Stops a dispatcher that still counts as running; drops the waiting reports.
    ~CallbackDispatcher();
    CallbackDispatcher(const CallbackDispatcher &) = delete;
    CallbackDispatcher &operator=(const CallbackDispatcher &) = delete;

    RCSTATUS ScheduleCallback(ICallback *callback);
    RCSTATUS StartDispatcher();
    // Sets the stop flag, wakes the thread and joins it.
    RCSTATUS StopDispatcher();
    void Dispatch();
    static void *DispatcherThreadProc(void *dispatcher);

    InterlockedCallbackQueue *CallbackQueue() { return &m_callbackQueue; }

private:
    static constexpr unsigned long kWaitSeconds = 50;

    InterlockedCallbackQueue m_callbackQueue;
    pthread_mutex_t m_mutex;
    pthread_t m_thread;
    bool m_running;
    std::atomic<bool> m_stopFlag;
    // Set when the mutex could not be created; returned by every start and stop.
    RCSTATUS m_stickyError;
};
