/*
 * Runs reports on one worker thread fed by a queue. ScheduleCallback only appends, whether or not
 * the thread runs; the thread created by StartDispatcher loops in Dispatch, taking out one report,
 * running it and deleting it. StopDispatcher raises a flag, wakes the thread and joins it. Start
 * and stop are serialised by a mutex that is held even across the join, so a thread-local pointer
 * is compared first to recognise calls made from the worker itself.
 */
#include "CallbackDispatcher.h"

#include <cerrno>

#include "RcStatus.h"

namespace {
constexpr RCSTATUS kFacility = RCFAC_DISPATCHER;
// The dispatcher whose thread this is; null on every other thread.
thread_local const CallbackDispatcher *t_pDispatcher = nullptr;
}

bool CallbackDispatcher::OnDispatcherThread()
{
    return t_pDispatcher != nullptr;
}

CallbackDispatcher::CallbackDispatcher()
    : m_thread(), m_running(false), m_stopFlag(false), m_stickyError(0)
{
    const int error = pthread_mutex_init(&m_mutex, nullptr);
    if (error)
        m_stickyError = RcFacility(kFacility, error);
}

CallbackDispatcher::~CallbackDispatcher()
{
    // The thread uses the queue member, so it has to be joined before the members are destroyed.
    if (m_running)
        StopDispatcher();
    if (!m_stickyError)
        pthread_mutex_destroy(&m_mutex);
}

RCSTATUS CallbackDispatcher::ScheduleCallback(ICallback *callback)
{
    return m_callbackQueue.EnqueueCallback(callback);
}

RCSTATUS CallbackDispatcher::StartDispatcher()
{
    if (m_stickyError)
        return m_stickyError;
    // A stop on another thread may hold the mutex while joining this one; locking here would leave
    // both waiting for each other.
    if (t_pDispatcher == this)
        return RC_DISPATCHER_RUNNING;
    int error = pthread_mutex_lock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    RCSTATUS result;
    if (m_running) {
        result = RC_DISPATCHER_RUNNING;
    } else {
        error = pthread_create(&m_thread, nullptr, DispatcherThreadProc, this);
        if (error == 0) {
            m_running = true;
            result = 0;
        } else {
            result = RcFacility(kFacility, error);
        }
    }
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    return result;
}

RCSTATUS CallbackDispatcher::StopDispatcher()
{
    if (m_stickyError)
        return m_stickyError;
    // The thread cannot join itself; a stop on another thread may hold the mutex meanwhile.
    if (t_pDispatcher == this)
        return RcFacility(kFacility, EDEADLK);
    int error = pthread_mutex_lock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    RCSTATUS result;
    if (!m_running) {
        result = RC_DISPATCHER_NOT_RUNNING;
    } else {
        // Raised before the wake: a thread woken first could find the flag clear and go back to
        // waiting.
        m_stopFlag = true;
        // Without a report to run the thread would sleep out its whole wait.
        m_callbackQueue.Wake();
        error = pthread_join(m_thread, nullptr);
        if (error == 0) {
            m_running = false;
            result = 0;
        } else {
            result = RcFacility(kFacility, error);
        }
        // Cleared for a later start, whose thread would otherwise leave Dispatch at once.
        m_stopFlag = false;
    }
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    return result;
}

void CallbackDispatcher::Dispatch()
{
    // The flag is looked at between reports: one already running finishes, those behind it stay
    // queued.
    while (!m_stopFlag) {
        ICallback *callback = nullptr;
        m_callbackQueue.DequeueCallback(kWaitSeconds, &callback);
        // A callback taken out is run even when the queue's unlock failed afterwards.
        if (callback) {
            callback->Dispatch();
            delete callback;
        }
    }
}

void *CallbackDispatcher::DispatcherThreadProc(void *dispatcher)
{
    t_pDispatcher = static_cast<CallbackDispatcher *>(dispatcher);
    static_cast<CallbackDispatcher *>(dispatcher)->Dispatch();
    return nullptr;
}
