#include "waitfor.h"

#include "config.h"
#include "interpreter.h"
#include "layout.h"
#include "numbers.h"
#include "terminal.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>

#include <unistd.h>

namespace vantroshell {

std::atomic<int> wait_s88_no{0};
std::atomic<int> wait_contact_no{0};
std::atomic<bool> wait_bit{false};
std::atomic<bool> waiting{false};
sem_t wait_semaphore;
std::atomic<int> interruptPosts{0};

void initializeWait()
{
    wait_s88_no = 0;
    wait_contact_no = 0;
    wait_bit = false;
    waiting = false;
    int result = sem_init(&wait_semaphore, 0, 0);
    if (result != 0)
        std::cerr << "error " << result << " when initialising unnamed semaphore" << std::endl;
}

void destroyWait() { sem_destroy(&wait_semaphore); }

void statusCallback(int module, int contact, bool value)
{
    bool ends = false;
    if (waiting.load(std::memory_order_acquire) &&
        module == wait_s88_no.load(std::memory_order_relaxed) &&
        contact == wait_contact_no.load(std::memory_order_relaxed) &&
        value == wait_bit.load(std::memory_order_relaxed)) {
        // Claiming the wait clears it before the post, so a waitfor that the woken
        // main thread arms at once is not disarmed here.
        bool armed = true;
        ends = waiting.compare_exchange_strong(armed, false, std::memory_order_acq_rel);
    }
    if (config.printSensorChanges) {
        std::string line = std::to_string(module) + '-' + std::to_string(contact) +
                           (value ? " 1" : " 0");
        if (ends)
            line += " => waiting succesfull";
        writeLog(line + '\n');
    }
    if (ends)
        sem_post(&wait_semaphore);
}

void runWait(Session &, Words &words)
{
    const char *word = words.next();
    // A wait begun while the line was up ends when it goes down.
    const bool lost = sleepFor(word ? readNumber(word) : 1000, true, lineUp());
    if (interrupted.load() && isatty(STDOUT_FILENO))
        std::cout << std::endl;  // ends the line of the terminal's ^C
    if (lost) {
        tellLineDown();
        std::cerr << "error: wait ended early: the line to the layout is down" << std::endl;
    }
}

void runWaitfor(Session &, Words &words)
{
    const char *moduleWord = words.next();
    if (!moduleWord)
        return;
    int module = readNumber(moduleWord);
    wait_s88_no.store(module, std::memory_order_relaxed);
    if (module < 0 || static_cast<unsigned long>(module) >= config.s88count) {
        std::fprintf(stderr, "invalid s88 controller number: %d\r\n", module);
        wait_s88_no.store(0, std::memory_order_relaxed);
        return;
    }
    const char *contactWord = words.next();
    if (!contactWord)
        return;
    int contact = readNumber(contactWord);
    wait_contact_no.store(contact, std::memory_order_relaxed);
    if (contact < 1 || contact > 16) {
        std::fprintf(stderr, "invalid contact number: %d\r\n", contact);
        wait_contact_no.store(0, std::memory_order_relaxed);
        return;
    }
    const char *stateWord = words.next();
    wait_bit.store(stateWord ? readNumber(stateWord) != 0 : true, std::memory_order_relaxed);
    waiting.store(true, std::memory_order_release);

    // No change comes while the line is down: the wait ends then, so that a script
    // never hangs on it.
    int result = -1;
    bool took = false, lost = false;
    if (!interrupted.load()) {
        for (;;) {
            if (!lineUp()) {
                lost = true;
                break;
            }
            timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_nsec += lineWatchMillis * 1000000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_nsec -= 1000000000;
                ++deadline.tv_sec;
            }
            result = sem_clockwait(&wait_semaphore, CLOCK_MONOTONIC, &deadline);
            if (result == 0) {
                took = true;
                break;
            }
            if (errno == ETIMEDOUT)
                continue;
            if (errno != EINTR || interrupted.load())
                break;
        }
    }
    // Disarm, then take every post still due (the callback's, if it claimed the wait,
    // and the interrupt handler's) so that the next waitfor starts from zero.
    bool seen = !waiting.exchange(false, std::memory_order_acq_rel);
    int due = interruptPosts.exchange(0) + (seen ? 1 : 0) - (took ? 1 : 0);
    for (; due > 0; --due)
        while (sem_wait(&wait_semaphore) != 0 && errno == EINTR) {
        }
    if (seen)
        return;
    if (lost) {
        tellLineDown();
        std::cerr << "error: waitfor ended: the line to the layout is down" << std::endl;
        return;
    }
    if (result == 0)
        result = -1;  // woken by Ctrl+C, reported as an interrupted wait
    std::cerr << "error " << result << " while waiting" << std::endl;
}

}  // namespace vantroshell
