/*
 * Passes reports to a waiting thread through a deque under a mutex and a semaphore that announces
 * arrivals. EnqueueCallback appends first and posts afterwards, so the entry is in place before a
 * waiter is woken for it; DequeueCallback waits on the semaphore before it takes the mutex. Wake
 * posts without an entry, so a post does not promise a report. An error met during construction is
 * kept and returned by later calls in place of their work.
 */
#include "InterlockedCallbackQueue.h"

#include <cerrno>
#include <ctime>
#include <new>

#include "RcStatus.h"

namespace {
constexpr RCSTATUS kFacility = RCFAC_CALLBACK_QUEUE;
}

InterlockedCallbackQueue::InterlockedCallbackQueue()
    : m_semaphoreCreated(false), m_mutexCreated(false), m_stickyError(0)
{
    if (sem_init(&m_semaphore, 0, 0) == 0)
        m_semaphoreCreated = true;
    else
        m_stickyError = RcErrno();
    // Tried even after a semaphore failure; the two flags let the destructor release just what was
    // created.
    const int error = pthread_mutex_init(&m_mutex, nullptr);
    if (error == 0)
        m_mutexCreated = true;
    else
        m_stickyError = RcFacility(kFacility, error);
}

InterlockedCallbackQueue::~InterlockedCallbackQueue()
{
    for (ICallback *callback : m_queue)
        delete callback;
    m_queue.clear();
    if (m_semaphoreCreated)
        sem_destroy(&m_semaphore);
    if (m_mutexCreated)
        pthread_mutex_destroy(&m_mutex);
}

RCSTATUS InterlockedCallbackQueue::EnqueueCallback(ICallback *callback)
{
    if (!callback)
        return EINVAL;
    if (m_stickyError) {
        delete callback;
        return m_stickyError;
    }
    int error = pthread_mutex_lock(&m_mutex);
    if (error) {
        delete callback;
        return RcFacility(kFacility, error);
    }
    try {
        m_queue.push_back(callback);
    } catch (const std::bad_alloc &) {
        pthread_mutex_unlock(&m_mutex);
        delete callback;
        return ENOMEM;
    }
    // From here the queue owns the entry: an error from the unlock or the post no longer deletes
    // it.
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    if (sem_post(&m_semaphore) != 0)
        return RcErrno();
    return 0;
}

RCSTATUS InterlockedCallbackQueue::DequeueCallback(unsigned long timeout, ICallback **callback)
{
    if (!callback)
        return EINVAL;
    *callback = nullptr;
    if (m_stickyError)
        return m_stickyError;
    if (timeout != 0) {
        struct timespec deadline;
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0)
            return RcErrno();
        // sem_timedwait takes an absolute realtime deadline, so the wait in seconds is added to
        // the current time.
        deadline.tv_sec += static_cast<time_t>(timeout);
        if (sem_timedwait(&m_semaphore, &deadline) != 0) {
            if (errno == ETIMEDOUT)
                return 0;
            return RcErrno();
        }
    } else if (sem_trywait(&m_semaphore) != 0) {
        return 0;
    }
    int error = pthread_mutex_lock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    // The deque may be empty after a Wake; *callback then stays null with result 0.
    if (!m_queue.empty()) {
        *callback = m_queue.front();
        m_queue.pop_front();
    }
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    return 0;
}

void InterlockedCallbackQueue::Wake()
{
    if (!m_stickyError)
        sem_post(&m_semaphore);
}
