/*
 * Opens the node, checks that it is a terminal, locks it, saves its settings, lets the handshake
 * choose its mode and only then writes the new settings. Each failure after the open closes the
 * descriptor, and *fdOut is written only on success.
 */
#include "line_open.h"

#include "notice.h"
#include "open_error.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantro::tty {

int openLine(const std::string &path, TtyHandshake &handshake, int *fdOut, struct termios *saved)
{
    // O_NONBLOCK keeps the open from waiting for carrier, as CLOCAL may not be set yet; O_NOCTTY
    // keeps the line from becoming the controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        refuse(error == EBUSY ? inUseText(path, stat(path.c_str(), &st) == 0 ? &st : nullptr)
                           : openErrorText(path, error));
        return error;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        refuse(path + ": not a terminal (name the serial device node, such as /dev/ttyUSB0)");
        close(fd);
        return ENOTTY;
    }
    // The exclusive mode keeps other users off; root ignores it, but not the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Copied first, because close() may overwrite errno.
        const int error = errno;
        close(fd);
        if (error != EWOULDBLOCK) {
            refuse(path + ": cannot lock the line: " + std::strerror(error));
            return error;
        }
        refuse(inUseText(path, &st));
        return EBUSY;
    }
    ioctl(fd, TIOCEXCL);

    if (tcgetattr(fd, saved) != 0) {
        const int error = errno;
        refuse(path + ": " + std::strerror(error));
        close(fd);
        return error;
    }
    struct termios tio = *saved;
    if (int error = handshake.choose(fd, path); error != 0) {
        close(fd);
        return error;
    }
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | IGNBRK | BRKINT | ISTRIP | IXON | IXOFF | IXANY);
    // Set after cfmakeraw(), which clears PARMRK. With IGNPAR off, a bad byte 41 then reads as FF
    // 00 41 and a good FF as FF FF, the form TtyReceiver::parse() undoes.
    tio.c_iflag |= INPCK | PARMRK;
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (!handshake.synthesised())
        tio.c_cflag |= CRTSCTS;
    tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when nothing waits, 0 only at a hang-up
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int error = errno;
        refuse(path + ": cannot set the line up: " + std::strerror(error));
        close(fd);
        return error;
    }
    *fdOut = fd;
    return 0;
}

} // namespace vantro::tty
