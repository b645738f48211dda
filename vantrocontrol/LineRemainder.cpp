/*
 * Holds at most one command's unsent bytes in static storage behind one mutex: a pump that ends
 * puts them in with Keep, and the next pump on that port draws them out as a command with Take
 * before its loop starts.
 */
#include "LineRemainder.h"

#include <new>

pthread_mutex_t LineRemainder::s_mutex = PTHREAD_MUTEX_INITIALIZER;
unsigned long LineRemainder::s_baseAddress = 0;
unsigned char LineRemainder::s_bytes[CommandRest::kMaxBytes] = {};
unsigned long LineRemainder::s_count = 0;

void LineRemainder::Keep(unsigned long baseAddress, const unsigned char *bytes,
                         unsigned long count)
{
    if (count > CommandRest::kMaxBytes)
        count = CommandRest::kMaxBytes;
    pthread_mutex_lock(&s_mutex);
    // Kept for another port, it is kept until an engine there takes it.
    if (count > 0 || s_baseAddress == baseAddress) {
        s_baseAddress = baseAddress;
        for (unsigned long i = 0; i < count; ++i)
            s_bytes[i] = bytes[i];
        s_count = count;
    }
    pthread_mutex_unlock(&s_mutex);
}

ICommand *LineRemainder::Take(unsigned long baseAddress)
{
    ICommand *rest = nullptr;
    pthread_mutex_lock(&s_mutex);
    if (s_count > 0 && s_baseAddress == baseAddress) {
        rest = new (std::nothrow) CommandRest(s_bytes, s_count);
        // The count drops only once the object exists; zero alone marks the slot empty, so the
        // address can stay.
        if (rest)
            s_count = 0;
    }
    pthread_mutex_unlock(&s_mutex);
    return rest;
}
