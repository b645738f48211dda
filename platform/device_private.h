/*
 * Backends known to the platform by name. Each lives in a file of its own.
 */
#ifndef VANTRO_DEVICE_PRIVATE_H
#define VANTRO_DEVICE_PRIVATE_H

#include "vantro_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A backend's own account of a fault of its line ("device lost (hang-up)", why a mapping was
 * refused), read by vantro_platform_device_reason; cleared by the next ThreadCtl or mapping. */
void vantro_platform_note_reason(const char *reason);

/* The simulated layout ("sim", the default). */
const struct vantro_device *vantro_platform_sim_backend(void);
/* The PC's real I/O ports ("ports"). */
const struct vantro_device *vantro_platform_ports_backend(void);
/* A serial tty ("tty:<path>" or a path): the next mapping opens path. */
const struct vantro_device *vantro_platform_tty_backend(const char *path);

#ifdef __cplusplus
}
#endif

#endif
