// waitfor and wait, and the contact callback that logs changes and ends a waitfor.
#ifndef VANTROSHELL_WAITFOR_H
#define VANTROSHELL_WAITFOR_H

#include <atomic>

#include <semaphore.h>

namespace vantroshell {

struct Session;
class Words;

// What waitfor waits for. `waiting` hands the target over: the main thread stores the
// target first and then sets `waiting` (release); the callback loads `waiting`
// (acquire) before it reads the target.
extern std::atomic<int> wait_s88_no;
extern std::atomic<int> wait_contact_no;
extern std::atomic<bool> wait_bit;
extern std::atomic<bool> waiting;
extern sem_t wait_semaphore;
// The posts the SIGINT handler made to wake a blocked waitfor.
extern std::atomic<int> interruptPosts;

// Disarms the wait and creates its semaphore; a failure is told and start-up goes on.
void initializeWait();
void destroyWait();

// The contact callback given to initVantro: runs on the engine's dispatcher thread.
void statusCallback(int module, int contact, bool value);

void runWait(Session &session, Words &words);
void runWaitfor(Session &session, Words &words);

}  // namespace vantroshell

#endif
