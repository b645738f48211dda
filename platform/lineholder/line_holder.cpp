// Which process holds a serial line: the advisory lock's owner, else a process with it open.
#include "line_holder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/sysmacros.h>

namespace vantro {

std::string processName(long pid)
{
    // A process that has exited, or whose entry can't be opened, leaves the name empty instead of
    // failing.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    std::string name;
    if (FILE *f = std::fopen(path, "r")) {
        char buf[64];
        if (std::fgets(buf, sizeof buf, f) != nullptr) {
            name = buf;
            // The kernel ends comm with a newline, which is not part of the name.
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
        }
        std::fclose(f);
    }
    return name;
}

long lineHolder(const struct stat &st, long skip)
{
    if (FILE *f = std::fopen("/proc/locks", "r")) {
        char line[256];
        long found = 0;
        while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
            char kind[16], mode[16], access[16];
            long pid = 0;
            unsigned maj = 0, min = 0;
            unsigned long ino = 0;
            // A line such as "1: POSIX ADVISORY WRITE 812 00:05:93 0 EOF" fills all seven fields:
            // device numbers are hexadecimal, the inode decimal. A blocked waiter has "->" after
            // the colon, which shifts the fields so that the pid fails to parse. Locks without an
            // owning process show a pid of -1 and are passed over.
            if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid,
                            &maj, &min, &ino) == 7 &&
                maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino && pid > 0)
                found = pid;
        }
        std::fclose(f);
        if (found != 0)
            return found;
    }
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    long found = 0;
    while (found == 0) {
        const dirent *e = readdir(proc);
        if (e == nullptr)
            break;
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Entries such as "self" parse to 0 and are dropped here.
        if (pid <= 0 || *end != '\0' || pid == skip)
            continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (fds == nullptr)
            continue;
        while (const dirent *fd = readdir(fds)) {
            struct stat target;
            // stat follows the link to the open file. Comparing st_rdev matches the device itself,
            // so another node for the same device counts too, unlike the inode match above.
            if (fd->d_name[0] != '.' && stat((fdDir + "/" + fd->d_name).c_str(), &target) == 0 &&
                S_ISCHR(target.st_mode) && target.st_rdev == st.st_rdev) {
                // The break leaves only the inner loop; the non-zero result ends the outer one, so
                // both directories get closed.
                found = pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

} // namespace vantro
