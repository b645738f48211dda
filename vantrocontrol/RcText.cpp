/*
 * Turns a result code into words in two stages: an exact match in kCodes wins, and a code without
 * a row is worded from its number by Describe. RcLineText prefers a row's line wording and
 * otherwise hands over to RcMeaning, so both draw on the same table. The text is written with
 * snprintf, which cuts it to size and ends it with a NUL unless size is 0.
 */
#include "RcText.h"

#include <cstdio>
#include <cstring>

namespace {

struct CodeText {
    RCSTATUS code;
    const char *meaning;
    const char *lineText;  // null: the meaning
};

const CodeText kCodes[] = {
    {RC_SUCCESS, "success", nullptr},
    {RC_DISPATCHER_RUNNING, "the dispatcher thread is already running", nullptr},
    {RC_DISPATCHER_NOT_RUNNING, "the dispatcher thread is not running", nullptr},
    {RC_SERIAL_FRAMING_ERROR, "framing error or runaway UART", "framing error"},
    {RC_SERIAL_PARITY_ERROR, "parity error", nullptr},
    {RC_SERIAL_OVERFLOW_ERROR, "overrun error", nullptr},
    {RC_SERIAL_NO_COMMAND, "byte received with no command waiting for it",
     "unexpected byte from the interface"},
    {RC_SERIAL_RECEIVE_FULL, "receive buffer full", "answer too long for the receive buffer"},
    {RC_ALREADY_INITIALIZED, "the engine is already initialized", nullptr},
    {RC_NOT_INITIALIZED, "the engine is not initialized", nullptr},
};

// The facilities whose other details are the error number of a pthread call.
struct FacilityText {
    RCSTATUS facility;
    const char *part;
};

const FacilityText kFacilities[] = {
    {RCFAC_CALLBACK_QUEUE, "callback queue's mutex"},
    {RCFAC_COMMAND_QUEUE, "command queue's mutex"},
    {RCFAC_DISPATCHER, "dispatcher thread"},
    {RCFAC_SERIAL_PORT, "pump thread"},
    {RCFAC_MODULE, "engine's start and stop lock"},
};

const CodeText *Find(RCSTATUS rc)
{
    for (const CodeText &c : kCodes) {
        if (c.code == rc)
            return &c;
    }
    return nullptr;
}

// strerror_r as the C library declares it: GNU's returns the text, POSIX's fills the buffer.
[[maybe_unused]] const char *ErrnoText(const char *text, const char *) { return text; }
// The return type of strerror_r picks the overload at compile time, so the same call builds
// against either library.
[[maybe_unused]] const char *ErrnoText(int, const char *buffer) { return buffer; }

void Describe(RCSTATUS rc, char *text, size_t size)
{
    char errorText[96] = "";
    // Without a facility in the upper half, the code is a bare error number, as RcErrno and
    // RcError pass it on.
    if (rc < 0x10000) {
        std::snprintf(text, size, "%s",
                      ErrnoText(strerror_r(static_cast<int>(rc), errorText, sizeof errorText), errorText));
        return;
    }
    // For example, 0x5000B splits into facility 5 and detail 11, and 11 is then worded as an error
    // number.
    const RCSTATUS facility = rc >> 16;
    const RCSTATUS detail = rc & 0xFFFFu;
    // Detail 0 is no error number; it falls through to the hexadecimal text, as does a facility
    // without a row.
    if (detail != 0) {
        for (const FacilityText &f : kFacilities) {
            if (f.facility == facility) {
                const char *what =
                    ErrnoText(strerror_r(static_cast<int>(detail), errorText, sizeof errorText), errorText);
                std::snprintf(text, size, "%s: %s", f.part, what);
                return;
            }
        }
    }
    std::snprintf(text, size, "engine error 0x%x", rc);
}

} // namespace

void RcMeaning(RCSTATUS rc, char *text, size_t size)
{
    // Exact codes go first because a facility's own details share the low 16 bits with error
    // numbers, and Describe cannot tell them apart.
    if (const CodeText *c = Find(rc))
        std::snprintf(text, size, "%s", c->meaning);
    else
        Describe(rc, text, size);
}

void RcLineText(RCSTATUS rc, char *text, size_t size)
{
    const CodeText *c = Find(rc);
    if (c && c->lineText)
        std::snprintf(text, size, "%s", c->lineText);
    else
        RcMeaning(rc, text, size);
}
