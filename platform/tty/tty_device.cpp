// "tty:<path>" or a path: the device table of the one serial tty line (TtyLine).
#include "device_private.h"
#include "tty_line.h"

namespace {

// The table below hands this object out as its context, so the casts in the functions above it get
// back the type they expect.
vantro::tty::TtyLine g_line;

int ttyMap(void *context, uint64_t base, size_t len, uintptr_t *handle)
{
    return static_cast<vantro::tty::TtyLine *>(context)->map(base, len, handle);
}

int ttyUnmap(void *context, uintptr_t handle, size_t len)
{
    return static_cast<vantro::tty::TtyLine *>(context)->unmap(handle, len);
}

uint8_t ttyIn8(void *context, uintptr_t port)
{
    return static_cast<vantro::tty::TtyLine *>(context)->in(port);
}

void ttyOut8(void *context, uintptr_t port, uint8_t value)
{
    static_cast<vantro::tty::TtyLine *>(context)->out(port, value);
}

const struct vantro_device ttyDevice = {
    "tty", &g_line, nullptr, ttyMap, ttyUnmap, ttyIn8, ttyOut8, nullptr,
};

} // namespace

// Only records the path for the next mapping; a line already open keeps its own. Each call returns
// the same table, whatever the path.
const struct vantro_device *vantro_platform_tty_backend(const char *path)
{
    g_line.setPath(path);
    return &ttyDevice;
}
