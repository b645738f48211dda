/*
 * Port I/O, I/O privilege, delay and atomics for the control engine.
 *
 * These are the services the engine was written against on its original
 * system, provided here by libvantroplatform. The engine calls them through
 * the dynamic linker only, so a library named in LD_PRELOAD can stand in for
 * the device behind the ports.
 *
 * The device is chosen when the port range is mapped, by VANTRO_DEVICE:
 * unset, empty or "sim" selects the simulated layout, "ports" the PC's real
 * I/O ports (root or CAP_SYS_RAWIO), "tty:<path>" or a path starting with /
 * a serial tty (VANTRO_TTY_HANDSHAKE=auto|hardware|none, VANTRO_TTY_CTS_DELAY_US),
 * anything else is refused.
 */
#ifndef VANTRO_PLATFORM_H
#define VANTRO_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ThreadCtl command: give the calling thread I/O privilege. */
#define _NTO_TCTL_IO 14

/* Result of a failed mmap_device_io. */
#define MAP_DEVICE_FAILED ((uintptr_t)-1)

/* 0, or -1 with errno set (EPERM without the privilege, EINVAL for an unknown cmd). */
int ThreadCtl(int cmd, void *data);
/* Handle of the port range (the base of every register access), or MAP_DEVICE_FAILED and errno. */
uintptr_t mmap_device_io(size_t len, uint64_t io);
/* 0, or -1 and errno. */
int munmap_device_io(uintptr_t io, size_t len);
uint8_t in8(uintptr_t port);
void out8(uintptr_t port, uint8_t val);
/* Sleeps ms milliseconds; returns 0. */
unsigned int delay(unsigned int ms);

struct vantro_device; /* vantro_device.h */

/*
 * Installs a device for this process ahead of VANTRO_DEVICE; NULL goes back to
 * the environment's choice. Takes effect at the next ThreadCtl/mmap_device_io.
 * While nothing is mapped, in8/out8/delay go to the installed device.
 * The table must outlive its use, which ends when another device (or NULL) is
 * installed: the platform then forgets the mappings made through it.
 */
void vantro_platform_set_device(const struct vantro_device *device);

/*
 * The device's own account of the last fault of its line, for a person to read: why it was
 * lost ("device lost (hang-up)") or why the last ThreadCtl or mmap_device_io was refused;
 * "" when the device told none. Cleared by the next ThreadCtl(_NTO_TCTL_IO) and
 * mmap_device_io. Copies at most size - 1 bytes and a terminating NUL into text (nothing
 * when text is NULL or size 0) and returns the length of the whole reason. Any thread.
 */
size_t vantro_platform_device_reason(char *text, size_t size);

/* Atomically sets bits in *loc. */
void atomic_set(volatile unsigned *loc, unsigned bits);
/* Atomically clears bits in *loc; returns the previous value of those bits. */
unsigned atomic_clr_value(volatile unsigned *loc, unsigned bits);

#ifdef __cplusplus
}
#endif

#endif
