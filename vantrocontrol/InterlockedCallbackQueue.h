// Thread-safe queue of reports, with a counting semaphore the dispatcher sleeps on.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <deque>

#include "ICallback.h"

class InterlockedCallbackQueue {
public:
    InterlockedCallbackQueue();
    // Drops the waiting callbacks without running them.
    ~InterlockedCallbackQueue();
    InterlockedCallbackQueue(const InterlockedCallbackQueue &) = delete;
    InterlockedCallbackQueue &operator=(const InterlockedCallbackQueue &) = delete;

    // Appends the callback and raises the semaphore. The queue takes every non-null
    // callback it is given: one it refuses is deleted.
    RCSTATUS EnqueueCallback(ICallback *callback);
    // Waits up to `timeout` seconds (0: not at all) and takes the front callback out;
    // *callback stays null when none came.
    RCSTATUS DequeueCallback(unsigned long timeout, ICallback **callback);
    // Raises the semaphore without queuing anything, so that a waiting DequeueCallback
    // returns at once with no callback.
    void Wake();

private:
    std::deque<ICallback *> m_queue;
    pthread_mutex_t m_mutex;
    sem_t m_semaphore;
    bool m_semaphoreCreated;
    bool m_mutexCreated;
    RCSTATUS m_stickyError;
};
