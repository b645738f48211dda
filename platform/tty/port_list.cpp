/*
 * Walks sysfs's tty class, keeps the entries with a device behind them and returns their /dev
 * names, sorted because readdir() promises no order. A directory that cannot be opened gives an
 * empty list.
 */
#include "port_list.h"

#include <algorithm>
#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>

namespace vantro::tty {

std::vector<std::string> serialPortsFound()
{
    std::vector<std::string> ports;
    DIR *dir = opendir("/sys/class/tty");
    if (dir == nullptr)
        return ports;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/sys/class/tty/") + e->d_name;
        struct stat st;
        // Virtual consoles have no device link and drop out here.
        if (stat((base + "/device").c_str(), &st) != 0)
            continue;
        // A legacy UART slot without a chip behind it reports type 0.
        if (FILE *f = std::fopen((base + "/type").c_str(), "r")) {
            int type = -1;
            const bool read = std::fscanf(f, "%d", &type) == 1;
            std::fclose(f);
            // Only a type actually read as 0 drops the port; one whose type is missing or
            // unreadable stays listed.
            if (read && type == 0)
                continue;
        }
        ports.push_back(std::string("/dev/") + e->d_name);
    }
    closedir(dir);
    std::sort(ports.begin(), ports.end());
    return ports;
}

} // namespace vantro::tty
