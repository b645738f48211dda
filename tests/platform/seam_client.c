/*
 * A plain C client of the engine: starts it, sends one command word (0x60),
 * waits for its completion and stops. Exit status 0 when every call succeeded
 * and the command completed.
 */
#define _POSIX_C_SOURCE 200809L

#include <vantrocontrol.h>

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <time.h>

static sem_t completed;
static unsigned int completionResult = 0xFFFFFFFFu;
static unsigned long completionValue;

static void onStatus(_STATUS newStatus, _STATUS previousStatus)
{
    (void)newStatus;
    (void)previousStatus;
}

static void onCompletion(unsigned int result, unsigned long userValue)
{
    completionResult = result;
    completionValue = userValue;
    sem_post(&completed);
}

int main(void)
{
    if (sem_init(&completed, 0, 0) != 0)
        return 2;
    RCSTATUS rc = RailInitialize(0x3F8, 0, 0, 1, onStatus);
    printf("RailInitialize 0x%x\n", rc);
    if (rc != 0)
        return 1;
    rc = RailEnqueueCommand(0x60, 0, onCompletion, 7);
    printf("RailEnqueueCommand 0x%x\n", rc);

    /* Give the pump ~300 ms; wait longer (a guard) for the completion on a busy machine. */
    struct timespec pause = {0, 300000000L};
    nanosleep(&pause, NULL);
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    int waited;
    while ((waited = sem_timedwait(&completed, &deadline)) != 0 && errno == EINTR) {
    }
    if (waited == 0)
        printf("completed %u %lu\n", completionResult, completionValue);
    else
        printf("no completion\n");

    RCSTATUS finalized = RailFinalize();
    printf("RailFinalize 0x%x\n", finalized);
    sem_destroy(&completed);
    return rc == 0 && waited == 0 && completionResult == 0 && finalized == 0 ? 0 : 1;
}
