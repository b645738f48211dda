// A process with a simulator and nothing else: it maps the ports, then waits for the end of
// its standard input and exits normally.
#include "vantro_device.h"
#include "vantro_sim.h"

#include <unistd.h>

int main()
{
    const vantro_device *dev = vantro_sim_device();
    uintptr_t handle = 0;
    if (dev->map(dev->context, 0x3F8, 8, &handle) != 0)
        return 2;
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
