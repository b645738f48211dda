// What the last engine on a port left half sent, kept for the process's next engine on that
// port. The interface reads the next byte it gets as the rest of the command it holds; that
// byte must be the command's own.
#pragma once

#include <pthread.h>

#include "CommandRest.h"

class LineRemainder {
public:
    // Keeps the unsent bytes of the command under way on the port at baseAddress (count 0:
    // nothing is under way there any more).
    static void Keep(unsigned long baseAddress, const unsigned char *bytes, unsigned long count);
    // The command that sends what was kept for baseAddress, or null (also when no memory was
    // left for it, which keeps the bytes for a later start); the caller owns it.
    static ICommand *Take(unsigned long baseAddress);

private:
    static pthread_mutex_t s_mutex;
    static unsigned long s_baseAddress;
    static unsigned char s_bytes[CommandRest::kMaxBytes];
    static unsigned long s_count;
};
