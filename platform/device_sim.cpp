// "sim": the simulated layout of libvantrosim, in this process.
#include "device_private.h"

#include <vantro_sim.h>

const struct vantro_device *vantro_platform_sim_backend(void)
{
    return vantro_sim_device();
}
