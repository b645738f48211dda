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
    // On the dispatcher's own thread: RC_DISPATCHER_RUNNING, without taking the mutex.
    RCSTATUS StartDispatcher();
    // Sets the stop flag, wakes the thread and joins it. On the dispatcher's own thread it
    // refuses with (EDEADLK | facility) before taking the mutex, which a stop in progress on
    // another thread holds while it joins this one.
    RCSTATUS StopDispatcher();
    void Dispatch();
    static void *DispatcherThreadProc(void *dispatcher);

    InterlockedCallbackQueue *CallbackQueue() { return &m_callbackQueue; }
    // A stop has been asked for and the thread has not yet been joined.
    bool Stopping() const { return m_stopFlag; }
    // The calling thread is the thread of a dispatcher (client code runs there).
    static bool OnDispatcherThread();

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
