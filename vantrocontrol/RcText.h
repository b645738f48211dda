// The engine's result codes in words: one table for the whole code space.
#pragma once

#include <cstddef>

#include "vantrocontrol.h"

// What rc means (RailGetErrorText's text).
void RcMeaning(RCSTATUS rc, char *text, size_t size);

// How the line's end is worded when the pump ended on rc and named no cause of its own: the
// pump knows more than the code alone says (its 0x50001 without a cause is the UART's framing
// error, as a runaway always names itself).
void RcLineText(RCSTATUS rc, char *text, size_t size);
