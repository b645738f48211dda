// Thread-safe queue of commands between the clients and the pump thread.
#pragma once

#include <pthread.h>

#include <deque>

#include "ICommand.h"

class InterlockedCommandQueue {
public:
    InterlockedCommandQueue();
    ~InterlockedCommandQueue();
    InterlockedCommandQueue(const InterlockedCommandQueue &) = delete;
    InterlockedCommandQueue &operator=(const InterlockedCommandQueue &) = delete;

    // priority != 0 puts the command at the front. The queue owns the command once it
    // accepted it; *queued (if given) tells whether it did, since a failed unlock returns
    // an error with the command queued all the same.
    RCSTATUS Enqueue(ICommand *command, unsigned int priority, bool *queued = nullptr);
    // Takes the front command out; an empty queue gives 0 with *command null.
    RCSTATUS Dequeue(ICommand **command);
    // Takes the first waiting solenoid-off (the one-byte command 0x20) out, wherever it
    // waits; *command null when none waits.
    RCSTATUS TakeSolenoidOff(ICommand **command);
    // Deletes every waiting command without completing it.
    RCSTATUS Clear(unsigned long *droppedCount);
    // The number of waiting commands.
    RCSTATUS Count(unsigned long *count);

private:
    std::deque<ICommand *> m_queue;
    pthread_mutex_t m_mutex;
    RCSTATUS m_stickyError;
};
