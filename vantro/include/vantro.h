/*
 * libvantro: layout control API on top of the control engine.
 *
 * Every entry point but getState returns 1 when the engine accepted every
 * command word the call queued (or, for initVantro/closeVantro, when the engine
 * started/stopped), else 0. A priority greater than 0 queues at the front.
 * The command entry points may be called from any thread, also from inside the
 * contact callback. The contact callback runs on the engine's dispatcher
 * thread, once per changed contact, module 0..15 and contact 1..16 in order.
 *
 * Behaviour beyond the original design, where that was unsound: a train word
 * equal to a one-byte word (train 32, 96 or 97 at speed 0) carries bit 16 so
 * that it goes out as its two bytes, not as solenoid off, go or stop; and
 * setTrain, changeTrainDirection and setElement refuse (return 0, queue
 * nothing) an id outside 0..255 or a speed outside 0..15, which would spill
 * into the neighbouring bits of the command word.
 */
#ifndef VANTRO_H
#define VANTRO_H

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Contact table: entry module * 16 + (contact - 1), each 0 or 1. */
typedef struct _SENSORSTATE {
    unsigned char state[256];
} _SENSORSTATE;

int initVantro(unsigned long moduleCount, void (*pfnCallback)(int, int, bool),
               unsigned long pollInterval, unsigned long portBase);
int closeVantro(void);
int go(int priority);
int stop(int priority);
int setResetMode(bool resetOn, int priority);
_SENSORSTATE getState(void);
int setElement(int elementid, bool straightorgreen, int priority);
int setTrain(int trainid, int speed, bool function_on, int priority);
int changeTrainDirection(int trainid, bool function_on, int priority);

/*
 * Waits until every command queued through this library has gone out on the
 * line, for as long as the line makes progress: gives up once idleMilliseconds
 * pass without one of them being sent. Commands dropped by a stop of the
 * engine are forgotten. Returns 1 when none is outstanding, 0 when it gave up.
 * Called from inside the contact callback it cannot see progress (completions
 * run on that same thread) and gives up after idleMilliseconds.
 */
int waitForSentCommands(unsigned int idleMilliseconds);

/* The line's health, counted since initVantro. */
typedef struct _LINEHEALTH {
    unsigned long bytesSent;
    unsigned long bytesReceived;
    unsigned long pollsAnswered;
    unsigned long commandsWaiting;
    bool pumpRunning;        /* false once the engine's pump ended */
    unsigned int lastError;  /* the engine's code that ended it, 0 while none */
} _LINEHEALTH;

/*
 * Fills *health, zeroed first. Returns 1 while the engine runs (also when its
 * pump has ended), 0 when it does not or health is null. Any thread.
 */
int getLineHealth(_LINEHEALTH *health);

/*
 * Why the line went down, for a person to read, once health.pumpRunning is false: the
 * device's own reason where it gave one ("device lost (hang-up)", why the serial line could
 * not be opened), else the engine's ("no answer to polls", "runaway UART", "framing error",
 * ...; the list is in libvantrocontrol's RailGetLineReason). "" while the line is up.
 * Copies at most size - 1 bytes and a NUL into reason; 256 bytes hold every reason.
 * Returns 1 while the engine runs (also when its pump has ended), 0 when it does not (reason
 * "") or reason is null or size 0. Any thread.
 */
int getLineReason(char *reason, unsigned long size);

/*
 * What an engine code (health.lastError) means, for a person to read: libvantrocontrol's
 * RailGetErrorText ("framing error or runaway UART" for 0x50001, the system's text for an
 * errno value, "success" for 0; the list is there). The text of the code alone;
 * getLineReason tells why the line went down. Copies at most size - 1 bytes and a NUL into
 * text; 128 bytes hold every text. Returns 1, or 0 when text is null or size 0. Needs no
 * engine; any thread.
 */
int getErrorText(unsigned int error, char *text, unsigned long size);

#ifdef __cplusplus
}
#endif

#endif
