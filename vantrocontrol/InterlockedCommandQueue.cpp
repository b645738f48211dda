/*
 * Keeps raw command pointers in a deque behind one pthread mutex. A pointer belongs to the queue
 * from its push until Dequeue or TakeSolenoidOff hands it out, or Clear or the destructor deletes
 * it. If the mutex could not be created, the operations return that stored error without touching
 * the deque. Mutex errors carry the queue's facility, while bad arguments and lack of memory come
 * back bare.
 */
#include "InterlockedCommandQueue.h"

#include <cerrno>
#include <new>

#include "RcStatus.h"

namespace {
constexpr RCSTATUS kFacility = RCFAC_COMMAND_QUEUE;
}

InterlockedCommandQueue::InterlockedCommandQueue() : m_stickyError(0)
{
    const int error = pthread_mutex_init(&m_mutex, nullptr);
    if (error)
        m_stickyError = RcFacility(kFacility, error);
}

InterlockedCommandQueue::~InterlockedCommandQueue()
{
    // No lock is taken here, so no other thread may still be using the queue.
    for (ICommand *command : m_queue)
        delete command;
    m_queue.clear();
    if (!m_stickyError)
        pthread_mutex_destroy(&m_mutex);
}

RCSTATUS InterlockedCommandQueue::Enqueue(ICommand *command, unsigned int priority, bool *queued)
{
    if (queued)
        *queued = false;
    if (!command)
        return EINVAL;
    if (m_stickyError)
        return m_stickyError;
    int error = pthread_mutex_lock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    try {
        // Priority commands leave in reverse order of arrival: A, then B, both with priority, come
        // out as B, A.
        if (priority)
            m_queue.push_front(command);
        else
            m_queue.push_back(command);
    } catch (const std::bad_alloc &) {
        // The push failed, so *queued is still false and the command stays with the caller.
        pthread_mutex_unlock(&m_mutex);
        return ENOMEM;
    }
    // Set before the unlock, so that a failed unlock still reports the command as queued.
    if (queued)
        *queued = true;
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    return 0;
}

RCSTATUS InterlockedCommandQueue::Dequeue(ICommand **command)
{
    if (!command)
        return EINVAL;
    *command = nullptr;
    if (m_stickyError)
        return m_stickyError;
    int error = pthread_mutex_lock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    if (!m_queue.empty()) {
        *command = m_queue.front();
        m_queue.pop_front();
    }
    // If this fails, *command already holds a command that has left the queue, so the caller must
    // look at it even on an error.
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    return 0;
}

namespace {
bool IsSolenoidOff(ICommand *command)
{
    unsigned long length = 0;
    unsigned char byte = 0;
    unsigned long count = 0;
    // The length test comes first: a two-byte word is refused whatever its first byte is. GetData
    // runs here with the queue's mutex held, so it must not call back into the queue.
    return command->GetData(nullptr, &length, 0) == 0 && length == 1 &&
           command->GetData(&byte, &count, 0) == 0 && count == 1 && byte == 0x20;
}
} // namespace

RCSTATUS InterlockedCommandQueue::TakeSolenoidOff(ICommand **command)
{
    if (!command)
        return EINVAL;
    *command = nullptr;
    if (m_stickyError)
        return m_stickyError;
    int error = pthread_mutex_lock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (IsSolenoidOff(*it)) {
            *command = *it;
            // Erasing invalidates the iterator, so the loop has to end here.
            m_queue.erase(it);
            break;
        }
    }
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    return 0;
}

RCSTATUS InterlockedCommandQueue::Clear(unsigned long *droppedCount)
{
    // A mutex that was never created cannot be locked: answer as a failed lock would.
    if (m_stickyError)
        return m_stickyError;
    int error = pthread_mutex_lock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    // Counted before the loop empties the deque; on a failed lock *droppedCount is left as it was.
    if (droppedCount)
        *droppedCount = m_queue.size();
    while (!m_queue.empty()) {
        delete m_queue.front();
        m_queue.pop_front();
    }
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    return 0;
}

RCSTATUS InterlockedCommandQueue::Count(unsigned long *count)
{
    if (!count)
        return EINVAL;
    *count = 0;
    if (m_stickyError)
        return m_stickyError;
    int error = pthread_mutex_lock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    *count = m_queue.size();
    error = pthread_mutex_unlock(&m_mutex);
    if (error)
        return RcFacility(kFacility, error);
    return 0;
}
