// vantroports: the serial ports of this machine, one a line: device node, by-id link, driver,
// USB vendor:product, product name and serial where known, and whether a program holds it.
// With node arguments it describes those nodes (pseudo-terminals among them).
//
// libudev reads the udev database where there is one; without it (containers) the sysfs
// attributes it reads still give node, driver and USB identity.
#include "line_holder.h"

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: vantroports [NODE...]\n"
    "Lists the serial ports of this machine, one a line: device node, by-id link, driver,\n"
    "USB vendor:product, product name and serial where known, and whether a program holds it.\n"
    "With NODE arguments, describes those device nodes instead.\n";

std::string resolved(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// by-id links from the udev database, else from /dev/serial/by-id itself.
std::string byIdLink(udev_device *dev, const std::string &node)
{
    for (udev_list_entry *e = dev ? udev_device_get_devlinks_list_entry(dev) : nullptr; e;
         e = udev_list_entry_get_next(e)) {
        const std::string link = udev_list_entry_get_name(e);
        if (link.rfind("/dev/serial/by-id/", 0) == 0)
            return link;
    }
    const std::string dir = "/dev/serial/by-id";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return "";
    std::string found;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string link = dir + "/" + e->d_name;
        if (resolved(link) == node) {
            found = link;
            break;
        }
    }
    closedir(d);
    return found;
}

const char *attr(udev_device *dev, const char *name)
{
    const char *value = dev ? udev_device_get_sysattr_value(dev, name) : nullptr;
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string trimmed(const char *text)
{
    std::string s = text;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

bool isPseudoTerminal(const struct stat &st)
{
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;  // Unix98 pseudo-terminal slaves
}

// Whether the kernel writes its console to the device: /proc/consoles names each console
// with its device number; /sys/class/tty/console/active names them where /proc is not there.
bool isKernelConsole(udev_device *dev, const struct stat &st)
{
    bool listed = false;
    if (FILE *f = std::fopen("/proc/consoles", "r")) {
        char line[256];
        while (!listed && std::fgets(line, sizeof line, f) != nullptr) {
            const char *numbers = std::strrchr(line, ' ');
            unsigned maj = 0, min = 0;
            if (numbers != nullptr && std::sscanf(numbers, " %u:%u", &maj, &min) == 2)
                listed = makedev(maj, min) == st.st_rdev;
        }
        std::fclose(f);
        return listed;
    }
    const char *name = dev ? udev_device_get_sysname(dev) : nullptr;
    if (name == nullptr)
        return false;
    if (FILE *f = std::fopen("/sys/class/tty/console/active", "r")) {
        char word[64];
        while (!listed && std::fscanf(f, "%63s", word) == 1)
            listed = std::strcmp(word, name) == 0;
        std::fclose(f);
    }
    return listed;
}

std::string holderText(udev_device *dev, const struct stat &st)
{
    const bool console = isKernelConsole(dev, st);
    const long pid = vantro::lineHolder(st, -1);
    if (pid == 0)
        return console ? "used by the kernel console" : "free";
    const std::string name = vantro::processName(pid);
    return "in use by process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")") +
           (console ? " and the kernel console" : "");
}

// One line about the tty device dev (may be null) at node.
std::string describe(udev_device *dev, const std::string &node, const struct stat &st)
{
    std::vector<std::string> fields;
    if (const std::string link = byIdLink(dev, node); !link.empty())
        fields.push_back("by-id " + link);
    if (isPseudoTerminal(st))
        fields.push_back("pseudo-terminal");
    // The driver of the nearest parent that has one.
    // (The kernel's serial core puts devices of its own, on the bus "serial-base", between.)
    for (udev_device *p = dev ? udev_device_get_parent(dev) : nullptr; p;
         p = udev_device_get_parent(p)) {
        const char *subsystem = udev_device_get_subsystem(p);
        if (subsystem != nullptr && std::strcmp(subsystem, "serial-base") == 0)
            continue;
        if (const char *driver = udev_device_get_driver(p)) {
            fields.push_back(std::string("driver ") + driver);
            break;
        }
    }
    udev_device *usb =
        dev ? udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device") : nullptr;
    if (usb != nullptr) {
        const char *vendor = attr(usb, "idVendor");
        const char *product = attr(usb, "idProduct");
        if (vendor && product)
            fields.push_back("USB " + trimmed(vendor) + ":" + trimmed(product));
        std::string name;
        if (const char *maker = attr(usb, "manufacturer"))
            name = trimmed(maker);
        if (const char *model = attr(usb, "product"))
            name += (name.empty() ? "" : " ") + trimmed(model);
        if (!name.empty())
            fields.push_back(name);
        if (const char *serial = attr(usb, "serial"))
            fields.push_back("serial " + trimmed(serial));
    }
    fields.push_back(holderText(dev, st));
    std::string line = node + ":";
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i == 0 ? " " : "; ") + fields[i];
    return line;
}

// A serial port udev knows: a tty with a device behind it, not an empty legacy UART slot.
bool isSerialPort(udev_device *dev)
{
    const char *subsystem = udev_device_get_subsystem(dev);
    if (subsystem == nullptr || std::strcmp(subsystem, "tty") != 0)
        return false;
    if (udev_device_get_parent(dev) == nullptr || udev_device_get_devnode(dev) == nullptr)
        return false;
    if (const char *type = attr(dev, "type"); type != nullptr && std::atoi(type) == 0)
        return false;
    return true;
}

int listAll(udev *u)
{
    udev_enumerate *en = udev_enumerate_new(u);
    if (en == nullptr) {
        std::fprintf(stderr, "vantroports: cannot enumerate devices\n");
        return 1;
    }
    udev_enumerate_add_match_subsystem(en, "tty");
    udev_enumerate_scan_devices(en);
    std::vector<std::string> lines;
    for (udev_list_entry *e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e)) {
        udev_device *dev = udev_device_new_from_syspath(u, udev_list_entry_get_name(e));
        if (dev == nullptr)
            continue;
        if (isSerialPort(dev)) {
            const std::string node = udev_device_get_devnode(dev);
            struct stat st;
            if (stat(node.c_str(), &st) == 0)
                lines.push_back(describe(dev, node, st));
        }
        udev_device_unref(dev);
    }
    udev_enumerate_unref(en);
    std::sort(lines.begin(), lines.end());
    if (lines.empty())
        std::printf("no serial ports found\n");
    for (const std::string &line : lines)
        std::printf("%s\n", line.c_str());
    return 0;
}

int describeNodes(udev *u, int count, char **nodes)
{
    int status = 0;
    for (int i = 0; i < count; ++i) {
        const std::string given = nodes[i];
        struct stat st;
        if (stat(given.c_str(), &st) != 0) {
            std::fprintf(stderr, "vantroports: %s: %s\n", given.c_str(), std::strerror(errno));
            status = 1;
            continue;
        }
        if (!S_ISCHR(st.st_mode)) {
            std::fprintf(stderr, "vantroports: %s: not a device node\n", given.c_str());
            status = 1;
            continue;
        }
        udev_device *dev = udev_device_new_from_devnum(u, 'c', st.st_rdev);
        // Pseudo-terminals have no device in sysfs; any other node must be a serial port.
        if (!isPseudoTerminal(st) && (dev == nullptr || !isSerialPort(dev))) {
            std::fprintf(stderr, "vantroports: %s: not a serial port\n", given.c_str());
            if (dev != nullptr)
                udev_device_unref(dev);
            status = 1;
            continue;
        }
        std::printf("%s\n", describe(dev, resolved(given), st).c_str());
        if (dev != nullptr)
            udev_device_unref(dev);
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && argv[1][0] == '-') {
        std::fprintf(stderr, "vantroports: unknown option %s\n%s", argv[1], kUsage);
        return 2;
    }
    udev *u = udev_new();
    if (u == nullptr) {
        std::fprintf(stderr, "vantroports: cannot use libudev\n");
        return 1;
    }
    const int status = argc > 1 ? describeNodes(u, argc - 1, argv + 1) : listAll(u);
    udev_unref(u);
    return status;
}
