// "sim" in a build without libvantrosim: the choice is refused.
#include "device_private.h"

#include <cerrno>
#include <cstdio>

namespace {

int refuse()
{
    std::fprintf(stderr, "vantro platform: the simulated layout is not part of this build\n");
    std::fflush(stderr);
    return ENODEV;
}

int absentPrivilege(void *) { return refuse(); }
int absentMap(void *, uint64_t, size_t, uintptr_t *) { return refuse(); }
// absentMap never hands out a handle, so whatever arrives here is invalid.
int absentUnmap(void *, uintptr_t, size_t) { return EINVAL; }
uint8_t absentIn8(void *, uintptr_t) { return 0xFF; }
void absentOut8(void *, uintptr_t, uint8_t) {}

// The table is complete, so choosing this device still yields a valid pointer; the refusal comes
// when privilege or a mapping is requested.
const struct vantro_device absentDevice = {
    "sim", nullptr, absentPrivilege, absentMap, absentUnmap, absentIn8, absentOut8, nullptr,
};

} // namespace

const struct vantro_device *vantro_platform_sim_backend(void)
{
    return &absentDevice;
}
