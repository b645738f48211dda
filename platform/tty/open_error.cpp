/*
 * Builds the messages for a failed open from what the system shows at that moment: the line's
 * holder, the ports present or the node's group. It only returns text; saying and storing it is
 * left to the caller.
 */
#include "open_error.h"

#include "line_holder.h"
#include "port_list.h"

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <unistd.h>

namespace vantro::tty {

std::string inUseText(const std::string &path, const struct stat *st)
{
    // Our own pid is the one to skip. A null st and a holder that cannot be found both give 0, and
    // so the text without a process.
    const long pid = st != nullptr ? vantro::lineHolder(*st, getpid()) : 0;
    if (pid == 0)
        return path + ": line in use by another program";
    const std::string name = vantro::processName(pid);
    return path + ": line in use by process " + std::to_string(pid) +
           (name.empty() ? "" : " (" + name + ")");
}

std::string openErrorText(const std::string &path, int error)
{
    std::string text = path + ": " + std::strerror(error);
    switch (error) {
    case ENOENT: {
        const std::vector<std::string> ports = serialPortsFound();
        if (ports.empty()) {
            text += " (no serial ports found: is the adapter plugged in?)";
        } else {
            text += " (serial ports found:";
            for (const std::string &p : ports)
                text += " " + p;
            text += "; vantroports tells them apart)";
        }
        break;
    }
    case EACCES:
    case EPERM: {
        // Stays as the fallback when the node cannot be examined or its group id has no name.
        std::string group = "dialout";
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            if (const struct group *g = getgrgid(st.st_gid))
                group = g->gr_name;
        }
        text += " (the line belongs to the group " + group + ": sudo adduser $USER " + group +
                ", then log in again)";
        break;
    }
    case ENXIO:
    case ENODEV:
        text += " (the device is gone or has no hardware behind it)";
        break;
    case EISDIR:
        text += " (name the serial device node, such as /dev/ttyUSB0)";
        break;
    default:
        break;
    }
    return text;
}

} // namespace vantro::tty
