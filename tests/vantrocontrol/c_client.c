/*
 * A C client of the engine that includes only the public header. Run with a device that
 * refuses the port (VANTRO_DEVICE=bogus): the engine starts, its pump reports the missing
 * device, and every call still answers with its code. Exit status 0 when all codes match.
 */
#include <vantrocontrol.h>

#include <stdio.h>

static int failures = 0;

static void expect(const char *what, RCSTATUS got, RCSTATUS want)
{
    if (got != want) {
        fprintf(stderr, "%s: got 0x%x, want 0x%x\n", what, (unsigned)got, (unsigned)want);
        ++failures;
    }
}

static int completions = 0;

static void onStatus(_STATUS newStatus, _STATUS previousStatus)
{
    (void)newStatus;
    (void)previousStatus;
}

static void onCompletion(unsigned int result, unsigned long userValue)
{
    (void)result;
    (void)userValue;
    ++completions;
}

int main(void)
{
    unsigned long dropped = 0;
    expect("enqueue without module", RailEnqueueCommand(0x60, 0, onCompletion, 1), RC_NOT_INITIALIZED);
    expect("clear without module", RailClearQueue(&dropped), RC_NOT_INITIALIZED);
    expect("finalize without module", RailFinalize(), RC_SUCCESS);
    expect("initialize, no callback", RailInitialize(0x3F8, 0, 0, 1, NULL), 22);
    expect("initialize", RailInitialize(0x3F8, 0, 0, 1, onStatus), RC_SUCCESS);
    if (g_pRailModule == NULL)
        expect("module registered", 1, 0);
    expect("initialize again", RailInitialize(0, 0, 0, 0, NULL), RC_ALREADY_INITIALIZED);
    expect("enqueue zero", RailEnqueueCommand(0, 0, onCompletion, 1), 22);
    expect("enqueue", RailEnqueueCommand(0x150C, 0, onCompletion, 2), RC_SUCCESS);
    expect("enqueue with priority", RailEnqueueCommand(0x61, 1, NULL, 0), RC_SUCCESS);
    expect("clear", RailClearQueue(&dropped), RC_SUCCESS);
    expect("dropped", dropped, 2);
    expect("enqueue after clear", RailEnqueueCommand(0x60, 0, onCompletion, 3), RC_SUCCESS);
    expect("finalize", RailFinalize(), RC_SUCCESS);
    expect("finalize again", RailFinalize(), RC_SUCCESS);
    expect("enqueue after finalize", RailEnqueueCommand(0x60, 0, onCompletion, 4), RC_NOT_INITIALIZED);
    expect("completions of dropped commands", (RCSTATUS)completions, 0);
    expect("last status untouched", g_lastStatus.data[0], 0);
    return failures == 0 ? 0 : 1;
}
