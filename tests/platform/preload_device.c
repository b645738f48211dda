/*
 * A device library for LD_PRELOAD: it stands in for libvantroplatform's port
 * functions and writes every register write (and the mapping calls) to the
 * file named by VANTRO_PRELOAD_LOG, one line each:
 *   privilege | map <base> <len> | unmap <handle> <len> | out <offset> <value>
 * Behind the ports it plays a minimal interface: clear to send is withheld for
 * a millisecond after each byte, and a poll 0x80+n is answered with 2n zero
 * bytes, so that the engine's pump sends what it is given.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define VISIBLE __attribute__((visibility("default")))
#define MAP_DEVICE_FAILED ((uintptr_t)-1)
#define TCTL_IO 14

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static FILE *logFile;
static uintptr_t mappedBase;
static unsigned lineControl;
static unsigned answerBytes;      /* poll answer bytes still to deliver */
static struct timespec clearAt;   /* clear to send returns at this time */
static int holding;               /* the last modem status read showed clear to send low */

static void logLine(const char *format, unsigned long a, unsigned long b)
{
    if (logFile == NULL) {
        const char *path = getenv("VANTRO_PRELOAD_LOG");
        if (path == NULL || (logFile = fopen(path, "w")) == NULL)
            return;
    }
    fprintf(logFile, format, a, b);
    fputc('\n', logFile);
    fflush(logFile);
}

static int before(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

VISIBLE int ThreadCtl(int cmd, void *data)
{
    (void)data;
    if (cmd != TCTL_IO) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&lock);
    logLine("privilege", 0, 0);
    pthread_mutex_unlock(&lock);
    return 0;
}

VISIBLE uintptr_t mmap_device_io(size_t len, uint64_t io)
{
    if (io == 0) {
        errno = EINVAL;
        return MAP_DEVICE_FAILED;
    }
    pthread_mutex_lock(&lock);
    mappedBase = (uintptr_t)io;
    logLine("map 0x%lx %lu", (unsigned long)io, (unsigned long)len);
    pthread_mutex_unlock(&lock);
    return (uintptr_t)io;
}

VISIBLE int munmap_device_io(uintptr_t io, size_t len)
{
    pthread_mutex_lock(&lock);
    logLine("unmap 0x%lx %lu", (unsigned long)io, (unsigned long)len);
    pthread_mutex_unlock(&lock);
    return 0;
}

VISIBLE uint8_t in8(uintptr_t port)
{
    uint8_t value = 0xFF;
    pthread_mutex_lock(&lock);
    switch (port - mappedBase) {
    case 0: /* receiver buffer */
        value = 0x00;
        if (answerBytes > 0)
            --answerBytes;
        break;
    case 5: /* line status: transmitter empty, data ready while an answer waits */
        value = (uint8_t)(0x60 | (answerBytes > 0 && !holding ? 0x01 : 0x00));
        break;
    case 6: { /* modem status: clear to send unless the interface is taking a byte in */
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        holding = before(&now, &clearAt);
        value = holding ? 0x00 : 0x10;
        break;
    }
    default:
        value = 0x00;
        break;
    }
    pthread_mutex_unlock(&lock);
    return value;
}

VISIBLE void out8(uintptr_t port, uint8_t val)
{
    pthread_mutex_lock(&lock);
    unsigned offset = (unsigned)(port - mappedBase);
    logLine("out %lu 0x%02lx", offset, val);
    if (offset == 3) {
        lineControl = val;
    } else if (offset == 0 && (lineControl & 0x80) == 0) {
        if (val >= 0x80)
            answerBytes += 2u * (val - 0x80u);
        clock_gettime(CLOCK_MONOTONIC, &clearAt);
        clearAt.tv_nsec += 1000000L;
        if (clearAt.tv_nsec >= 1000000000L) {
            clearAt.tv_nsec -= 1000000000L;
            clearAt.tv_sec += 1;
        }
    }
    pthread_mutex_unlock(&lock);
}

VISIBLE unsigned int delay(unsigned int ms)
{
    struct timespec left;
    left.tv_sec = (time_t)(ms / 1000);
    left.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}
