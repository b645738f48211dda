/*
 * A device behind the platform's port I/O.
 *
 * A device is a const table of functions. The platform picks one when the
 * port range is mapped: an installed device first (vantro_platform_set_device
 * in vantro_platform.h, for tests), else the one VANTRO_DEVICE names. Register
 * accesses go to the device of the current mapping.
 */
#ifndef VANTRO_DEVICE_H
#define VANTRO_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct vantro_device {
    const char *name;
    void *context;
    /* I/O privilege for the calling thread: 0 or an errno value. May be NULL (always granted). */
    int (*io_privilege)(void *context);
    /* Maps len ports at base: 0 with *handle set, or an errno value. */
    int (*map)(void *context, uint64_t base, size_t len, uintptr_t *handle);
    /* 0 or an errno value. */
    int (*unmap)(void *context, uintptr_t handle, size_t len);
    uint8_t (*in8)(void *context, uintptr_t port);
    void (*out8)(void *context, uintptr_t port, uint8_t value);
    /* Optional: stands in for delay() while this device is mapped (a test device
     * records the delay instead of sleeping). NULL: delay() sleeps. */
    void (*delay)(void *context, unsigned int ms);
};

#ifdef __cplusplus
}
#endif

#endif
