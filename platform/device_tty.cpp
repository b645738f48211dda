// "tty:<path>" or a path: a serial tty (PC port, USB-serial adapter, pseudo-terminal) through
// termios, presenting the registers of a 16550 at the mapped base: the register core (device/)
// with the tty behind it.
//
// Divisor latch and line control become the tty's speed and format, FIFO control flushes its
// queues, modem control sets DTR and RTS, modem status comes from its modem lines, line status
// from a small read-ahead (bytes the kernel marked bad carry their error), the kernel's output
// queue and the last byte's line time (from the end of the write). Clear to send comes from the
// line with hardware flow control on, held low while a poll's answer is due; where the line has
// no modem lines (or VANTRO_TTY_HANDSHAKE=none) it is synthesised from the interface's handshake
// model, whose timing carries over from one mapping of the line to the next (what the far end
// holds of a word does not: the engine's start probes for it). A close waits, for a bounded
// time, for the last byte to be on the wire before it restores the line's settings, and
// releases the exclusive mode.
#include "device_private.h"
#include "line_holder.h"

#include <bounded_number.h>
#include <vantro_handshake.h>
#include <vantro_uart16550.h>
#include <vantro_uart_backend.h>
#include <vantro_uart_frame_format.h>
#include <vantro_uart_receive_queue.h>
#include <vantro_uart_register_core.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <linux/serial.h>

namespace {

using vantro::line::Nanos;
using namespace vantro::uart;

constexpr size_t kReadAhead = 64;
// How long a close waits for the kernel to hand the last bytes on.
constexpr Nanos kDrainLimit = 500000000;
// A driver that does not report its transmitter is given this many bytes' line time to empty
// its FIFO at a close.
constexpr Nanos kDriverFifoBytes = 16;

Nanos monotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct SpeedEntry {
    unsigned divisor;
    unsigned baud;
    speed_t speed;
};

// The 16550's divisors (1.8432 MHz clock) of the speeds termios knows.
const SpeedEntry kSpeeds[] = {
    {2304, 50, B50},     {1536, 75, B75},     {1047, 110, B110},   {857, 134, B134},
    {768, 150, B150},    {576, 200, B200},    {384, 300, B300},    {192, 600, B600},
    {96, 1200, B1200},   {64, 1800, B1800},   {48, 2400, B2400},   {24, 4800, B4800},
    {12, 9600, B9600},   {6, 19200, B19200},  {3, 38400, B38400},  {2, 57600, B57600},
    {1, 115200, B115200},
};

const SpeedEntry *speedForDivisor(unsigned divisor)
{
    for (const SpeedEntry &e : kSpeeds) {
        if (e.divisor == divisor)
            return &e;
    }
    return nullptr;
}

void say(const std::string &text)
{
    std::fprintf(stderr, "vantro tty: %s\n", text.c_str());
    std::fflush(stderr);
}

// A fault of the line, also kept as the device's reason.
void refuse(const std::string &text)
{
    say(text);
    vantro_platform_note_reason(text.c_str());
}

std::string inUseText(const std::string &path, const struct stat *st)
{
    const long pid = st != nullptr ? vantro::lineHolder(*st, getpid()) : 0;
    if (pid == 0)
        return path + ": line in use by another program";
    const std::string name = vantro::processName(pid);
    return path + ": line in use by process " + std::to_string(pid) +
           (name.empty() ? "" : " (" + name + ")");
}

// Serial ports of the machine by device node: the real UARTs and adapters sysfs shows.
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
        if (stat((base + "/device").c_str(), &st) != 0)
            continue;
        // A legacy UART slot without a chip behind it reports type 0.
        if (FILE *f = std::fopen((base + "/type").c_str(), "r")) {
            int type = -1;
            const bool read = std::fscanf(f, "%d", &type) == 1;
            std::fclose(f);
            if (read && type == 0)
                continue;
        }
        ports.push_back(std::string("/dev/") + e->d_name);
    }
    closedir(dir);
    std::sort(ports.begin(), ports.end());
    return ports;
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

class TtyLine : private vantro::uart::Backend {
public:
    void setPath(const char *path)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        nextPath_ = path;
    }

    int map(uint64_t base, size_t len, uintptr_t *handle);
    int unmap(uintptr_t handle, size_t len);
    uint8_t in(uintptr_t port);
    void out(uintptr_t port, uint8_t value);

private:
    enum class Mark { None, Escape, Error };

    // The tty's half of the registers.
    void catchUp(Nanos now) override { refill(now); }
    uint8_t receiverBuffer(Nanos) override { return rx_.read(); }
    void transmit(uint8_t value, Nanos now) override;
    uint8_t lineStatus(Nanos now) override;
    uint8_t modemInputs(Nanos now) override;
    bool lineStatusPending(Nanos) override { return lsrPending_ != 0 || rx_.headErrorPending(); }
    ReceiveInterrupt receivePending(Nanos) override
    {
        return rx_.empty() ? ReceiveInterrupt::None : ReceiveInterrupt::Data;
    }
    bool transmitterPending(Nanos now) override { return transmitterEmpty(now); }
    void lineControlWritten(uint8_t previous) override;
    void modemControlWritten(uint8_t, Nanos) override;
    void fifoControlWritten(uint8_t value, bool) override;

    int settings();
    void resetRegisters();
    void lose(const std::string &reason);
    void lostByErrno(int error);
    void refill(Nanos now);
    void parse(const uint8_t *bytes, size_t n, Nanos now);
    void pollErrorCounters(bool marked, uint8_t *markErrors);
    void tryWrite();
    bool transmitterEmpty(Nanos now);
    bool ctsSynthesised(Nanos now);
    void applyLineSettings();
    void drainOutput();
    void setModemLines(uint8_t mcr);
    void setBreak(bool on);

    std::mutex mutex_;
    std::string nextPath_;
    std::string path_;
    int fd_ = -1;
    uintptr_t base_ = 0;
    bool synthesised_ = false;
    bool modemLines_ = false;
    vantro::line::HandshakeModel model_;
    std::string modelPath_;  // the line model_ belongs to

    vantro::uart::RegisterCore regs_{*this};
    uint16_t appliedDivisor_ = 0;
    std::optional<vantro::uart::FrameFormat> appliedFormat_;
    uint16_t refusedDivisor_ = 0;

    // receive
    vantro::uart::ReceiveQueue rx_;
    Mark mark_ = Mark::None;
    uint8_t lsrPending_ = 0;
    bool counters_ = false;
    struct serial_icounter_struct icount_ {};

    // transmit
    bool unsent_ = false;    // a byte the kernel did not take yet
    uint8_t unsentByte_ = 0;
    bool draining_ = false;  // written, not yet out of the kernel's queue
    uint8_t lastByte_ = 0;
    Nanos lineEnd_ = 0;

    bool lost_ = false;
    bool lostShown_ = false;
    struct termios saved_ {};
};

int TtyLine::settings()
{
    const char *handshake = std::getenv("VANTRO_TTY_HANDSHAKE");
    const std::string mode = handshake != nullptr ? handshake : "";
    int modem = 0;
    modemLines_ = ioctl(fd_, TIOCMGET, &modem) == 0;
    if (mode.empty() || mode == "auto") {
        synthesised_ = !modemLines_;
    } else if (mode == "none") {
        synthesised_ = true;
    } else if (mode == "hardware") {
        if (!modemLines_) {
            refuse(path_ + ": VANTRO_TTY_HANDSHAKE=hardware, but the line has no modem lines");
            return ENOTTY;
        }
        synthesised_ = false;
    } else {
        refuse("unknown VANTRO_TTY_HANDSHAKE \"" + mode + "\" (accepted: auto, the default, hardware or none)");
        return EINVAL;
    }
    Nanos processing = vantro::line::kDefaultProcessing;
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
    if (path_ == modelPath_) {
        model_.setProcessing(processing);
        model_.forgetFraming();
    } else {
        model_ = vantro::line::HandshakeModel(processing);
        modelPath_ = path_;
    }
    return 0;
}

void TtyLine::resetRegisters()
{
    regs_.reset(0, 0x03, 0);
    appliedDivisor_ = 0;
    appliedFormat_.reset();
    refusedDivisor_ = 0;
    rx_.reset();
    mark_ = Mark::None;
    lsrPending_ = 0;
    unsent_ = draining_ = false;
    lineEnd_ = 0;
    lost_ = lostShown_ = false;
}

int TtyLine::map(uint64_t base, size_t, uintptr_t *handle)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ >= 0) {
        refuse(nextPath_ + ": line in use by this process (" + path_ + " is open)");
        return EBUSY;
    }
    path_ = nextPath_;
    const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st;
        refuse(error == EBUSY ? inUseText(path_, stat(path_.c_str(), &st) == 0 ? &st : nullptr)
                           : openErrorText(path_, error));
        return error;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd)) {
        refuse(path_ + ": not a terminal (name the serial device node, such as /dev/ttyUSB0)");
        close(fd);
        return ENOTTY;
    }
    // The exclusive mode keeps other users off; root ignores it, but not the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        if (error != EWOULDBLOCK) {
            refuse(path_ + ": cannot lock the line: " + std::strerror(error));
            return error;
        }
        refuse(inUseText(path_, &st));
        return EBUSY;
    }
    ioctl(fd, TIOCEXCL);

    if (tcgetattr(fd, &saved_) != 0) {
        const int error = errno;
        refuse(path_ + ": " + std::strerror(error));
        close(fd);
        return error;
    }
    struct termios tio = saved_;
    fd_ = fd;
    if (int error = settings(); error != 0) {
        close(fd_);
        fd_ = -1;
        return error;
    }
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | IGNBRK | BRKINT | ISTRIP | IXON | IXOFF | IXANY);
    tio.c_iflag |= INPCK | PARMRK;
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    if (!synthesised_)
        tio.c_cflag |= CRTSCTS;
    tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: EAGAIN when nothing waits, 0 only at a hang-up
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        const int error = errno;
        refuse(path_ + ": cannot set the line up: " + std::strerror(error));
        close(fd_);
        fd_ = -1;
        return error;
    }
    counters_ = ioctl(fd_, TIOCGICOUNT, &icount_) == 0;
    resetRegisters();
    base_ = static_cast<uintptr_t>(base);
    *handle = base_;

    char processing[32];
    std::snprintf(processing, sizeof processing, "%" PRId64, model_.processing() / 1000);
    if (!synthesised_)
        say(path_ + ": open; handshake: clear to send from the line (hardware flow control)");
    else
        say(path_ + ": open; handshake: clear to send synthesised (" +
            (modemLines_ ? "VANTRO_TTY_HANDSHAKE=none" : "the line has no modem lines") + ", " +
            processing + " us processing after each byte)");
    return 0;
}

int TtyLine::unmap(uintptr_t handle, size_t)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd_ < 0 || handle != base_)
        return EINVAL;
    // The line's settings as they were before (a lost line has none left), once the last byte
    // is on the wire: restored earlier, its bits would go out at the old speed.
    if (!lost_) {
        drainOutput();
        tcsetattr(fd_, TCSANOW, &saved_);
    }
    // Others may open the line again (the exclusive mode outlives the descriptor).
    ioctl(fd_, TIOCNXCL);
    close(fd_);
    fd_ = -1;
    return 0;
}

void TtyLine::drainOutput()
{
    // A byte the kernel never took is dropped; what it holds gets a bounded time to leave
    // (with hardware flow control a held clear to send keeps it), then the driver's own drain
    // of its FIFO, then the last frame's time on the wire.
    unsent_ = false;
    const Nanos deadline = monotonicNow() + kDrainLimit;
    while (!transmitterEmpty(monotonicNow()) && !lost_ && draining_) {
        if (monotonicNow() >= deadline) {
            tcflush(fd_, TCOFLUSH);
            draining_ = false;
            break;
        }
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (lost_)
        return;
    // Then the driver's own FIFO, within the same deadline: where the driver reports its
    // transmitter (TIOCSERGETLSR) until that is empty, elsewhere for one FIFO's line time.
    // tcdrain would wait without bound while a held clear to send keeps the FIFO full.
    const Nanos fifoEnd = std::min(deadline, monotonicNow() + kDriverFifoBytes * model_.byteTime());
    for (;;) {
        unsigned int lsr = 0;
        const bool reported = ioctl(fd_, TIOCSERGETLSR, &lsr) == 0;
        if (reported && (lsr & TIOCSER_TEMT))
            break;
        if (!reported) {
            lostByErrno(errno);  // a driver that does not know the request says so otherwise
            if (lost_)
                return;
        }
        const Nanos now = monotonicNow();
        if (now >= (reported ? deadline : fifoEnd)) {
            if (reported)
                tcflush(fd_, TCOFLUSH);
            break;
        }
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    for (Nanos now = monotonicNow(); now < lineEnd_; now = monotonicNow()) {
        const Nanos left = lineEnd_ - now;
        const struct timespec pause = {static_cast<time_t>(left / 1000000000),
                                       static_cast<long>(left % 1000000000)};
        nanosleep(&pause, nullptr);
    }
}

void TtyLine::lose(const std::string &reason)
{
    if (lost_)
        return;
    lost_ = true;
    say(path_ + ": device lost (" + reason + ")");
    vantro_platform_note_reason(("device lost (" + reason + ")").c_str());
}

void TtyLine::lostByErrno(int error)
{
    if (error == EIO || error == ENXIO || error == ENODEV || error == EPIPE || error == EBADF)
        lose(std::strerror(error));
}

void TtyLine::pollErrorCounters(bool marked, uint8_t *markErrors)
{
    if (!counters_)
        return;
    struct serial_icounter_struct now {};
    if (ioctl(fd_, TIOCGICOUNT, &now) != 0)
        return;
    if (now.overrun + now.buf_overrun != icount_.overrun + icount_.buf_overrun)
        lsrPending_ |= kLsrOverrun;
    if (marked && markErrors != nullptr) {
        if (now.brk != icount_.brk)
            *markErrors = kLsrBreak;
        else if (now.parity != icount_.parity && now.frame == icount_.frame)
            *markErrors = kLsrParity;
    }
    icount_ = now;
}

void TtyLine::parse(const uint8_t *bytes, size_t n, Nanos now)
{
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        switch (mark_) {
        case Mark::None:
            if (b == 0xFF) {
                mark_ = Mark::Escape;
                continue;
            }
            rx_.push(b, 0);
            break;
        case Mark::Escape:
            if (b == 0x00) {
                mark_ = Mark::Error;
                continue;
            }
            mark_ = Mark::None;
            rx_.push(b, 0);  // 0xFF 0xFF: a 0xFF received
            break;
        case Mark::Error: {
            mark_ = Mark::None;
            // The kernel marks framing and parity errors alike; its counters tell them apart.
            uint8_t errors = kLsrFraming;
            pollErrorCounters(true, &errors);
            if (errors == kLsrBreak && b != 0)
                errors = kLsrFraming;
            rx_.push(b, errors);
            break;
        }
        }
        model_.answerByte(now);
    }
}

void TtyLine::refill(Nanos now)
{
    if (fd_ < 0 || lost_)
        return;
    bool got = false;
    while (rx_.size() < kReadAhead) {
        uint8_t buf[kReadAhead];
        const ssize_t r = read(fd_, buf, kReadAhead - rx_.size());
        if (r > 0) {
            // The bytes are here no sooner than read() returned them.
            parse(buf, static_cast<size_t>(r), std::max(now, monotonicNow()));
            got = true;
            continue;
        }
        if (r == 0) {
            lose("hang-up");
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            lostByErrno(errno);
        break;
    }
    if (got)
        pollErrorCounters(false, nullptr);
}

void TtyLine::tryWrite()
{
    if (!unsent_ || lost_)
        return;
    for (;;) {
        const ssize_t w = write(fd_, &unsentByte_, 1);
        if (w == 1) {
            unsent_ = false;
            draining_ = true;
            lastByte_ = unsentByte_;
            // The byte's frame starts once write() has handed it on, not before.
            transmitterEmpty(monotonicNow());
            return;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            lostByErrno(errno);
        return;
    }
}

// Empty once the kernel's queue is and the last byte's line time has passed since it left it
// (an adapter keeps bytes in its chip after the kernel lets them go).
bool TtyLine::transmitterEmpty(Nanos now)
{
    if (unsent_)
        tryWrite();
    if (unsent_ || lost_)
        return false;
    if (draining_) {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
            lostByErrno(errno);
            if (lost_)
                return false;
            queued = 0;
        }
        if (queued > 0)
            return false;
        draining_ = false;
        // Seen out of the kernel's queue now, at the latest: on the wire for its frame time.
        now = std::max(now, monotonicNow());
        lineEnd_ = now + model_.byteTime();
        model_.pcByte(lastByte_, lineEnd_);
    }
    return now >= lineEnd_;
}

bool TtyLine::ctsSynthesised(Nanos now)
{
    return !unsent_ && !draining_ && model_.cts(now);
}

uint8_t TtyLine::lineStatus(Nanos now)
{
    uint8_t v = lsrPending_;
    lsrPending_ = 0;
    if (!rx_.empty()) {
        v |= rx_.showHead();
        // The FIFO error bit counts the head's errors until the head is read.
        if (regs_.fifoEnabled() && (rx_.headHasErrors() || rx_.errorsBehindHead()))
            v |= kLsrFifoError;
    }
    if (transmitterEmpty(now))
        v |= kLsrThrEmpty | kLsrTxEmpty;
    if (lost_ && rx_.empty() && !lostShown_) {
        // The engine's own line-error path ends the pump.
        v |= kLsrFraming;
        lostShown_ = true;
    }
    return v;
}

uint8_t TtyLine::modemInputs(Nanos now)
{
    uint8_t inputs = 0;
    if (!lost_ && modemLines_) {
        int lines = 0;
        if (ioctl(fd_, TIOCMGET, &lines) == 0) {
            inputs |= (lines & TIOCM_CTS) ? kMsrCts : 0;
            inputs |= (lines & TIOCM_DSR) ? kMsrDsr : 0;
            inputs |= (lines & TIOCM_RNG) ? kMsrRi : 0;
            inputs |= (lines & TIOCM_CAR) ? kMsrDcd : 0;
        } else {
            lostByErrno(errno);
        }
    }
    if (synthesised_) {
        inputs &= static_cast<uint8_t>(~kMsrCts);
        if (!lost_ && transmitterEmpty(now) && ctsSynthesised(now))
            inputs |= kMsrCts;
    } else if (!model_.ctsWithLine((inputs & kMsrCts) != 0, now)) {
        // A driver's receive FIFO time-out or an adapter's latency hands a poll's answer on
        // late: while it is due, clear to send stays low as the interface holds it.
        inputs &= static_cast<uint8_t>(~kMsrCts);
    }
    return lost_ ? 0 : inputs;
}

void TtyLine::applyLineSettings()
{
    using vantro::uart::FrameFormat;
    const uint16_t divisor = regs_.divisor();
    const FrameFormat format = regs_.frameFormat();
    if (divisor == appliedDivisor_ && format == appliedFormat_)
        return;
    struct termios tio;
    if (tcgetattr(fd_, &tio) != 0) {
        lostByErrno(errno);
        return;
    }
    const SpeedEntry *speed = speedForDivisor(divisor);
    if (speed == nullptr) {
        if (divisor != refusedDivisor_) {
            char text[160];
            std::snprintf(text, sizeof text,
                          ": divisor %u (%.1f baud) gives no standard speed; the line keeps %u baud",
                          divisor, divisor == 0 ? 0.0 : static_cast<double>(kClockBaud) / divisor,
                          speedForDivisor(appliedDivisor_) ? speedForDivisor(appliedDivisor_)->baud
                                                           : 2400u);
            say(path_ + text);
            refusedDivisor_ = divisor;
        }
    } else {
        cfsetispeed(&tio, speed->speed);
        cfsetospeed(&tio, speed->speed);
    }
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
    tio.c_cflag |= sizes[format.dataBits - 5];
    if (format.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    switch (format.parity) {
    case FrameFormat::Parity::None: break;
    case FrameFormat::Parity::Odd: tio.c_cflag |= PARENB | PARODD; break;
    case FrameFormat::Parity::Even: tio.c_cflag |= PARENB; break;
    // Stick parity: a 1 (mark) or a 0 (space) in every frame.
    case FrameFormat::Parity::Mark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case FrameFormat::Parity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
    }
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) {
        lostByErrno(errno);
        if (!lost_)
            say(path_ + ": cannot set speed and format: " + std::strerror(errno));
        return;
    }
    if (speed != nullptr)
        appliedDivisor_ = divisor;
    appliedFormat_ = format;
    const unsigned baud = speedForDivisor(appliedDivisor_) ? speedForDivisor(appliedDivisor_)->baud
                                                           : vantro::line::kBaud;
    // The frame at the tty's own speed (the termios table's baud, not the divisor's quotient).
    model_.setByteTime(format.frameTime(vantro::uart::BitRate::baud(baud)));
}

void TtyLine::setModemLines(uint8_t mcr)
{
    int set = 0, clear = 0;
    ((mcr & kMcrDtr) ? set : clear) |= TIOCM_DTR;
    ((mcr & kMcrRts) ? set : clear) |= TIOCM_RTS;
    // A pseudo-terminal has no modem lines: nothing to set.
    if (set != 0 && ioctl(fd_, TIOCMBIS, &set) != 0)
        lostByErrno(errno);
    if (clear != 0 && ioctl(fd_, TIOCMBIC, &clear) != 0)
        lostByErrno(errno);
}

void TtyLine::setBreak(bool on)
{
    if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) != 0)
        lostByErrno(errno);
}

uint8_t TtyLine::in(uintptr_t port)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t offset = static_cast<uint64_t>(port) - base_;
    if (fd_ < 0 || offset > kScr)
        return 0xFF;
    return regs_.read(static_cast<unsigned>(offset), monotonicNow());
}

void TtyLine::out(uintptr_t port, uint8_t value)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t offset = static_cast<uint64_t>(port) - base_;
    if (fd_ < 0 || offset > kScr)
        return;
    regs_.write(static_cast<unsigned>(offset), value, monotonicNow());
}

void TtyLine::transmit(uint8_t value, Nanos)
{
    if (lost_)
        return;
    // A byte written before the last one left is dropped, as a 16550 without FIFO would.
    if (unsent_)
        return;
    unsent_ = true;
    unsentByte_ = value;
    tryWrite();
}

void TtyLine::fifoControlWritten(uint8_t value, bool)
{
    if (value & kFcrClearRx) {
        if (tcflush(fd_, TCIFLUSH) != 0)
            lostByErrno(errno);
        rx_.clear();
        mark_ = Mark::None;
    }
    if (value & kFcrClearTx) {
        if (tcflush(fd_, TCOFLUSH) != 0)
            lostByErrno(errno);
        unsent_ = false;
    }
}

void TtyLine::lineControlWritten(uint8_t previous)
{
    const uint8_t lcr = regs_.lineControl();
    if (((lcr ^ previous) & kLcrBreak) != 0 && !lost_)
        setBreak(lcr & kLcrBreak);
    if (!regs_.dlab() && !lost_)
        applyLineSettings();
}

void TtyLine::modemControlWritten(uint8_t, Nanos)
{
    if (!lost_)
        setModemLines(regs_.modemControl());
}

TtyLine g_line;

int ttyMap(void *context, uint64_t base, size_t len, uintptr_t *handle)
{
    return static_cast<TtyLine *>(context)->map(base, len, handle);
}

int ttyUnmap(void *context, uintptr_t handle, size_t len)
{
    return static_cast<TtyLine *>(context)->unmap(handle, len);
}

uint8_t ttyIn8(void *context, uintptr_t port)
{
    return static_cast<TtyLine *>(context)->in(port);
}

void ttyOut8(void *context, uintptr_t port, uint8_t value)
{
    static_cast<TtyLine *>(context)->out(port, value);
}

const struct vantro_device ttyDevice = {
    "tty", &g_line, nullptr, ttyMap, ttyUnmap, ttyIn8, ttyOut8, nullptr,
};

} // namespace

const struct vantro_device *vantro_platform_tty_backend(const char *path)
{
    g_line.setPath(path);
    return &ttyDevice;
}
