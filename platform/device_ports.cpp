// "ports": the PC's real I/O ports. Needs root or CAP_SYS_RAWIO; x86 only.
#include "device_private.h"

#include <cerrno>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define VANTRO_HAVE_PORT_IO 1
#endif

namespace {

#ifdef VANTRO_HAVE_PORT_IO

// x86 port numbers run from 0 to 0xFFFF; this is the first value past them.
constexpr uint64_t portSpace = 0x10000;

// I/O privilege level 3 for the calling thread opens every port to in/out.
int portsPrivilege(void *)
{
    if (iopl(3) == 0)
        return 0;
    // Saved first, because building and noting the message may change errno.
    const int error = errno;
    vantro_platform_note_reason(
        (std::string("no I/O privilege for the PC's ports (") + std::strerror(error) +
         "; root or CAP_SYS_RAWIO needed)")
            .c_str());
    return error;
}

int portsMap(void *, uint64_t base, size_t len, uintptr_t *handle)
{
    // Subtracting avoids the overflow that base + len could have, and the base test before it
    // keeps the subtraction from wrapping. Base 0xFFF8 with length 8 just fits; length 9 is
    // refused.
    if (len == 0 || base >= portSpace || len > portSpace - base)
        return EINVAL;
    // The permission belongs to the calling thread; threads already running do not gain it.
    if (ioperm(static_cast<unsigned long>(base), len, 1) != 0)
        return errno;
    *handle = static_cast<uintptr_t>(base);
    return 0;
}

int portsUnmap(void *, uintptr_t handle, size_t len)
{
    if (len == 0 || handle >= portSpace || len > portSpace - handle)
        return EINVAL;
    return ioperm(static_cast<unsigned long>(handle), len, 0) == 0 ? 0 : errno;
}

uint8_t portsIn8(void *, uintptr_t port)
{
    // The cast loses nothing for a port inside a range that portsMap accepted.
    return inb(static_cast<unsigned short>(port));
}

void portsOut8(void *, uintptr_t port, uint8_t value)
{
    // outb takes the value first and the port second.
    outb(value, static_cast<unsigned short>(port));
}

#else

// Without port instructions the same table is still filled: setup calls fail with ENOSYS, reads
// give 0xFF and writes do nothing.
int portsPrivilege(void *) { return ENOSYS; }
int portsMap(void *, uint64_t, size_t, uintptr_t *) { return ENOSYS; }
int portsUnmap(void *, uintptr_t, size_t) { return ENOSYS; }
uint8_t portsIn8(void *, uintptr_t) { return 0xFF; }
void portsOut8(void *, uintptr_t, uint8_t) {}

#endif

const struct vantro_device portsDevice = {
    "ports", nullptr, portsPrivilege, portsMap, portsUnmap, portsIn8, portsOut8, nullptr,
};

} // namespace

const struct vantro_device *vantro_platform_ports_backend(void)
{
    return &portsDevice;
}
