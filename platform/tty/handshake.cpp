#include "handshake.h"

#include "notice.h"

#include <bounded_number.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <sys/ioctl.h>

namespace vantro::tty {

int TtyHandshake::choose(int fd, const std::string &path)
{
    const char *handshake = std::getenv("VANTRO_TTY_HANDSHAKE");
    const std::string mode = handshake != nullptr ? handshake : "";
    int modem = 0;
    modemLines_ = ioctl(fd, TIOCMGET, &modem) == 0;
    if (mode.empty() || mode == "auto") {
        synthesised_ = !modemLines_;
    } else if (mode == "none") {
        synthesised_ = true;
    } else if (mode == "hardware") {
        if (!modemLines_) {
            refuse(path + ": VANTRO_TTY_HANDSHAKE=hardware, but the line has no modem lines");
            return ENOTTY;
        }
        synthesised_ = false;
    } else {
        refuse("unknown VANTRO_TTY_HANDSHAKE \"" + mode + "\" (accepted: auto, the default, hardware or none)");
        return EINVAL;
    }
    Nanos processing = line::kDefaultProcessing;
    if (const char *text = std::getenv("VANTRO_TTY_CTS_DELAY_US"); text != nullptr && *text != '\0') {
        unsigned long us = 0;
        if (!vantro::readBounded(text, 0, 1000000, us)) {
            refuse(std::string("VANTRO_TTY_CTS_DELAY_US \"") + text +
                "\" is no number of microseconds from 0 to 1000000");
            return EINVAL;
        }
        processing = static_cast<Nanos>(us) * 1000;
    }
    // The interface at the far end outlives an engine: on the same line its timing (a byte
    // still being taken in, an answer due) carries over to the next. Half a word does not: the
    // far end may have restarted meanwhile, and a model that took the next byte for a word's
    // second would let the interface's answer to it come unawaited.
    if (path == modelPath_) {
        model_.setProcessing(processing);
        model_.forgetFraming();
    } else {
        model_ = line::HandshakeModel(processing);
        modelPath_ = path;
    }
    return 0;
}

std::string TtyHandshake::openText(const std::string &path) const
{
    if (!synthesised_)
        return path + ": open; handshake: clear to send from the line (hardware flow control)";
    char processing[32];
    std::snprintf(processing, sizeof processing, "%" PRId64, model_.processing() / 1000);
    return path + ": open; handshake: clear to send synthesised (" +
           (modemLines_ ? "VANTRO_TTY_HANDSHAKE=none" : "the line has no modem lines") + ", " +
           processing + " us processing after each byte)";
}

} // namespace vantro::tty
