/*
 * libvantrocontrol: the control engine of a digital model railway.
 *
 * The engine owns the serial line to the layout's central interface. Clients
 * queue command words (optionally with priority), and hear back on the
 * engine's dispatcher thread: a completion function per command once its
 * bytes went to the UART, and a status callback whenever an S88 poll brings
 * a status that differs from the last one reported.
 *
 * Thread safety:
 *  - Callers should not overlap RailInitialize and RailFinalize with other
 *    calls, but overlapping is safe: starts and stops are serialised (one
 *    engine, one pump), and a RailEnqueueCommand or RailClearQueue racing a
 *    stop either works on the queue before the stop (whose commands the stop
 *    drops) or returns RC_NOT_INITIALIZED. A command queued by another thread
 *    while RailInitialize runs is refused (RC_NOT_INITIALIZED) or kept for the
 *    new engine; only a start that fails drops what was queued meanwhile.
 *  - RailEnqueueCommand, RailClearQueue, RailGetHealth and RailGetLineReason
 *    may be called from any number of threads at once, and from inside a
 *    completion or status callback.
 *  - All callbacks run on the one dispatcher thread, one at a time, in the
 *    order the reports arrived. From a callback, RailFinalize cannot stop the
 *    engine and returns 0x30023 (EDEADLK | dispatcher facility) at once, also
 *    while another thread is stopping it; RailInitialize returns 0xA0001.
 *
 * Behaviour beyond the original design, where that was unsound:
 *  - A stop lets the command under way finish (the second byte of a two-byte
 *    command, the rest of a poll's answer), sends a solenoid-off owed (below),
 *    and waits until the UART shows its last byte out of the shift register and
 *    the interface gives clear to send again, for a few byte times past what it
 *    still needs, then stops whatever the line does. A pump that ends on an
 *    error sends nothing more. Nothing a pump left half sent is ever sent by a
 *    later one: the interface may have been switched off and on meanwhile, and
 *    the rest would start a word nobody gave.
 *  - The line's start: every new pump first sends the all-modules poll
 *    (0x80 | moduleCount) and sends it again until it is answered, at most 3
 *    times; its answer is the first status. An interface that still holds the
 *    first byte of a word takes the poll byte as that word's second and answers
 *    nothing: the word it completes addresses train or element 128 +
 *    moduleCount, which a layout must leave unused (no train has it). Once a
 *    poll is answered a solenoid-off (0x20) goes out, for whatever an earlier
 *    engine or process may have left switched on, before any queued command.
 *    Bytes that arrive before the pump's first byte, or between its probes,
 *    are read and dropped.
 *  - A switching word (first byte 0x21 or 0x22) is followed by a solenoid-off
 *    at the first chance: the first one waiting in the queue is taken forward
 *    (setElement's, queued behind it or at the back), else the engine sends its
 *    own (a queue cleared meanwhile); a stop sends it too.
 *  - Clear to send held low for 250 ms in the middle of a word (a word's first
 *    byte sent, its second not): the interface may have been switched off and
 *    on, so the command is dropped without its completion, "ERROR: Clear to
 *    send held in the middle of a command: dropped, probing the interface" is
 *    printed, and the line starts again as above.
 *  - A RailInitialize that fails (the dispatcher or the pump thread could not
 *    be created) stops what it started and leaves no engine: the next
 *    RailInitialize starts afresh.
 *  - The start empties the command queue before the engine becomes visible to
 *    RailEnqueueCommand, not after.
 *  - A byte that arrives between the bytes of a command is no answer: the pump
 *    ends with RC_SERIAL_NO_COMMAND instead of completing the command half sent.
 *  - Command words wider than 32 bits, and module counts above 63 (the poll
 *    byte carries the count in six bits), are refused with 22.
 *  - RailFinalize wakes the dispatcher thread instead of waiting out its wait
 *    of up to 50 seconds.
 *  - The command queue outlives each engine; a new engine starts with it empty.
 *  - A queue whose mutex could not be created returns that code from its clear
 *    as well; a report the callback queue refuses is deleted, not leaked.
 *  - Allocation failures return ENOMEM (12).
 *
 * Every function returns an RCSTATUS: 0 on success, a bare errno value, or
 * (facility << 16) | detail. The codes are listed below; RailGetErrorText words them.
 */
#ifndef VANTROCONTROL_H
#define VANTROCONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t RCSTATUS;

/* Facilities. */
#define RCFAC_CALLBACK_QUEUE 0x1u /* 0x1nnnn: pthread error nnnn of the callback queue's mutex */
#define RCFAC_COMMAND_QUEUE  0x2u /* 0x2nnnn: pthread error nnnn of the command queue's mutex */
#define RCFAC_DISPATCHER     0x3u /* 0x3nnnn: pthread error of the dispatcher's mutex, create or join */
#define RCFAC_SERIAL_PORT    0x5u /* 0x5nnnn: pthread error of creating the pump thread */
#define RCFAC_MODULE         0xAu

#define RC_MAKE(facility, detail) ((RCSTATUS)(((facility) << 16) | (detail)))

#define RC_SUCCESS                0u
/* 22 (EINVAL): a required argument is missing: null pointer, zero command
 * word, zero port base, zero module count, null status callback.
 * Other bare errno values: a platform call failed (sem_*, clock_gettime,
 * ThreadCtl, mmap_device_io, munmap_device_io) or pthread_join of the pump. */
#define RC_DISPATCHER_RUNNING     RC_MAKE(RCFAC_DISPATCHER, 1u)  /* 0x30001 */
#define RC_DISPATCHER_NOT_RUNNING RC_MAKE(RCFAC_DISPATCHER, 2u)  /* 0x30002 */
#define RC_SERIAL_FRAMING_ERROR   RC_MAKE(RCFAC_SERIAL_PORT, 1u) /* 0x50001, also the panic */
#define RC_SERIAL_PARITY_ERROR    RC_MAKE(RCFAC_SERIAL_PORT, 2u) /* 0x50002 */
#define RC_SERIAL_OVERFLOW_ERROR  RC_MAKE(RCFAC_SERIAL_PORT, 3u) /* 0x50003 */
#define RC_SERIAL_NO_COMMAND      RC_MAKE(RCFAC_SERIAL_PORT, 4u) /* 0x50004 */
#define RC_SERIAL_RECEIVE_FULL    RC_MAKE(RCFAC_SERIAL_PORT, 5u) /* 0x50005 */
#define RC_ALREADY_INITIALIZED    RC_MAKE(RCFAC_MODULE, 1u)      /* 0xA0001 */
#define RC_NOT_INITIALIZED        RC_MAKE(RCFAC_MODULE, 2u)      /* 0xA0002 */
/* 0xAnnnn with other details: pthread error nnnn of the lock that serialises
 * RailInitialize and RailFinalize. */
/* The engine's own choice where allocation fails: ENOMEM (12). */

/*
 * S88 status record: the interface's answer to a poll as received, two bytes
 * per module, zero beyond the answer. Word i (bytes 2i, 2i+1, little-endian)
 * is the module with index i; contact c (1..16) of a module is bit 16 - c.
 */
typedef struct _STATUS {
    unsigned char data[32];
} _STATUS;

typedef void (*PFN_RAIL_STATUS_CALLBACK)(_STATUS newStatus, _STATUS previousStatus);
typedef void (*PFN_RAIL_COMPLETION)(unsigned int result, unsigned long userValue);

#ifdef __cplusplus
class RailModule;
#else
typedef struct RailModule RailModule;
#endif

/* The one engine module, null while none exists. Not guarded by a lock. */
extern RailModule *g_pRailModule;
/* The last status a status callback was compared with; all zeros at load. */
extern _STATUS g_lastStatus;

/* Creates and starts the engine. portBase: I/O base of the UART (e.g. 0x3F8),
 * not 0. reserved: pass 0. pollInterval: ms between timed polls, 0 = none.
 * moduleCount: S88 modules, 1 to 63 (16 at most are useful).
 * Returns 0xA0001 while a module exists. */
RCSTATUS RailInitialize(unsigned long portBase, unsigned long reserved,
                        unsigned long pollInterval, unsigned long moduleCount,
                        void (*pfnStatusCallback)(_STATUS, _STATUS));
/* Stops and destroys the engine; 0 when there is none. Waiting commands are
 * dropped without their completion functions being called. */
RCSTATUS RailFinalize(void);
/* Queues a command word (not 0, at most 32 bits). priority != 0 puts it at the front.
 * pfnCompletion (may be null) is called with (0, userValue) once the
 * command's last byte went to the UART. Returns 0xA0002 without a module. */
RCSTATUS RailEnqueueCommand(unsigned long command, unsigned int priority,
                            void (*pfnCompletion)(unsigned int, unsigned long),
                            unsigned long userValue);
/* Drops every waiting command; stores their number in *droppedCount unless null. */
RCSTATUS RailClearQueue(unsigned long *droppedCount);

/* The line as the engine sees it, counted since RailInitialize. */
typedef struct _RAILHEALTH {
    unsigned long bytesSent;
    unsigned long bytesReceived;
    unsigned long responses;       /* answers completed (S88 polls) */
    unsigned long commandsWaiting; /* in the command queue */
    int pumpRunning;               /* 1 until the pump thread ended */
    RCSTATUS lastError;            /* what ended the pump, 0 while none */
} _RAILHEALTH;

/* Fills *health (zeroed first); may be called from any thread, also from a
 * callback, while the engine runs. 22 for a null pointer, 0xA0002 without a
 * module. Called while another thread stops the engine, it waits for the stop. */
RCSTATUS RailGetHealth(_RAILHEALTH *health);

/* Why the pump ended, for a person to read, once pumpRunning is 0: the device's own account
 * where it gave one ("device lost (hang-up)", why the serial line could not be opened, an
 * unknown VANTRO_DEVICE), else the engine's: "no answer to polls" (a poll's answer never came
 * while the line stayed clear), "runaway UART" (the UART kept the pump busy without pause),
 * "framing error", "parity error", "overrun error", "unexpected byte from the interface",
 * "answer too long for the receive buffer", "no I/O privilege (<errno text>)",
 * "cannot map the UART's ports (<errno text>)", "cannot release the UART's ports (<errno text>)".
 * "" while the pump runs (also before its set-up is done).
 * Copies at most size - 1 bytes and a terminating NUL into reason (the text is cut, never
 * left unterminated); 256 bytes hold every reason. 22 for a null reason or a size of 0,
 * 0xA0002 without a module (reason ""). Same thread rules as RailGetHealth. */
RCSTATUS RailGetLineReason(char *reason, unsigned long size);

/* What a result code means, for a person to read, as strerror does for errno values:
 * "success" for 0; the system's text for a bare errno value ("Invalid argument" for 22);
 * the engine's own codes in words: 0x30001 "the dispatcher thread is already running",
 * 0x30002 "the dispatcher thread is not running", 0x50001 "framing error or runaway UART",
 * 0x50002 "parity error", 0x50003 "overrun error", 0x50004 "byte received with no command
 * waiting for it", 0x50005 "receive buffer full", 0xA0001 "the engine is already
 * initialized", 0xA0002 "the engine is not initialized"; a facility's pthread error as the
 * part and the system's text: "callback queue's mutex: ", "command queue's mutex: ",
 * "dispatcher thread: " (0x30023: "dispatcher thread: Resource deadlock avoided"),
 * "pump thread: ", "engine's start and stop lock: "; "engine error 0x<hex>" for any other.
 * The text of a code alone: RailGetLineReason, which knows what ended the pump, may word
 * the same code more closely.
 * Copies at most size - 1 bytes and a terminating NUL into text (cut, never left
 * unterminated); 128 bytes hold every text. 22 for a null text or a size of 0, else 0.
 * Needs no engine; any thread, also from a callback. */
RCSTATUS RailGetErrorText(RCSTATUS code, char *text, unsigned long size);

#ifdef __cplusplus
}
#endif

#endif
