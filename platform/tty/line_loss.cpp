/*
 * Latches the first reason the line is gone: later lose() and byErrno() calls change nothing until
 * reset(), so one unplugging gives one notice and one stored reason.
 */
#include "line_loss.h"

#include "device_private.h"
#include "notice.h"

#include <cerrno>
#include <cstring>

namespace vantro::tty {

void LineLoss::reset(const std::string &path)
{
    path_ = path;
    lost_ = shown_ = false;
}

void LineLoss::lose(const std::string &reason)
{
    if (lost_)
        return;
    lost_ = true;
    say(path_ + ": device lost (" + reason + ")");
    vantro_platform_note_reason(("device lost (" + reason + ")").c_str());
}

void LineLoss::byErrno(int error)
{
    // Other errors, such as EAGAIN or ENOTTY, leave the line in use.
    if (error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF)
        lose(std::strerror(error));
}

bool LineLoss::showOnce()
{
    if (!lost_ || shown_)
        return false;
    shown_ = true;
    return true;
}

} // namespace vantro::tty
