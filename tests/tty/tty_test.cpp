// The tty device over pseudo-terminal pairs made here, with the simulated interface on the
// master side: the engine's commands and polls on the line, the synthesised handshake, the
// open errors and the exclusive open.
#include "pty_interface.h"
#include "vantro_platform.h"
#include "vantrocontrol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using vantro::test::PtyInterface;

namespace {

constexpr uint64_t kBase = 0x3F8;

std::mutex g_mutex;
std::vector<unsigned long> g_completed;
std::vector<_STATUS> g_statuses;

void onCompletion(unsigned int result, unsigned long value)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_completed.push_back(result == 0 ? value : ~0ul);
}

void onStatus(_STATUS status, _STATUS)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_statuses.push_back(status);
}

size_t completedCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_completed.size();
}

bool contactReported(unsigned module, unsigned contact)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const _STATUS &s : g_statuses) {
        const unsigned word = s.data[2 * module] | s.data[2 * module + 1] << 8;
        if (word & (1u << (16 - contact)))
            return true;
    }
    return false;
}

// The engine's writes to the data register, timed on the PC's side as it makes them: the
// engine reaches out8 through the dynamic linker, so this program's own definition stands in
// and passes each write on. Only these times are exact; the far end of a pseudo-terminal
// sees bytes as late as the kernel delivers them.
struct SentByte {
    vantro::line::Nanos at;
    uint8_t value;
};
std::mutex g_sentMutex;
std::vector<SentByte> g_sent;
bool g_dlab = false;
// Set once the engine writes the byte g_marker.
std::atomic<int> g_marker{-1};
std::atomic<bool> g_markerSent{false};

vantro::line::Nanos steadyNanos()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<vantro::line::Nanos>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<SentByte> sentBytes()
{
    std::lock_guard<std::mutex> lock(g_sentMutex);
    return g_sent;
}

std::string tempDir()
{
    char pattern[] = "/tmp/vantro-tty-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp");
    return pattern;
}

struct Mapped {
    uintptr_t handle;
    int error;
    std::string err;
};

Mapped mapLine(const std::string &device)
{
    setenv("VANTRO_DEVICE", device.c_str(), 1);
    testing::internal::CaptureStderr();
    errno = 0;
    const uintptr_t handle = mmap_device_io(1, kBase);
    const int error = errno;
    return {handle, error, testing::internal::GetCapturedStderr()};
}

} // namespace

extern "C" void out8(uintptr_t port, uint8_t val)
{
    using Out8 = void (*)(uintptr_t, uint8_t);
    static const Out8 next = reinterpret_cast<Out8>(dlsym(RTLD_NEXT, "out8"));
    {
        std::lock_guard<std::mutex> lock(g_sentMutex);
        if (port == kBase + 3)
            g_dlab = val & 0x80;
        else if (port == kBase && !g_dlab) {
            g_sent.push_back({steadyNanos(), val});
            if (val == g_marker.load())
                g_markerSent = true;
        }
    }
    next(port, val);
}

namespace {

class TtyLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = tempDir();
        unsetenv("VANTRO_TTY_HANDSHAKE");
        unsetenv("VANTRO_TTY_CTS_DELAY_US");
        std::lock_guard<std::mutex> lock(g_mutex);
        g_completed.clear();
        g_statuses.clear();
        std::lock_guard<std::mutex> sent(g_sentMutex);
        g_sent.clear();
    }
    void TearDown() override
    {
        unsetenv("VANTRO_DEVICE");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
};

TEST_F(TtyLine, EngineCommandsArriveInOrderWithoutHandshakeViolations)
{
    PtyInterface line(dir + "/line");
    setenv("VANTRO_DEVICE", line.link().c_str(), 1);
    ASSERT_EQ(RailInitialize(kBase, 0, 0, 4, onStatus), 0u);
    ASSERT_TRUE(line.waitUntil([&] { return line.polls() > 0; })) << "no poll reached the line";

    // Every kind of word: two-byte train and element words, the one-byte set, reset mode; each
    // switching word with its solenoid-off behind it, as setElement queues them.
    std::vector<unsigned long> queued;
    const unsigned long kinds[] = {0x0A01, 0x221D, 0x20, 0x2105, 0x20, 0x0F02, 0x60, 0x00C0, 0x61, 0x0080};
    for (unsigned i = 0; i < 500; ++i) {
        const unsigned long word = kinds[i % 10] == 0x0A01 ? 0x0A00 | (i % 80 + 1) : kinds[i % 10];
        queued.push_back(word);
        ASSERT_EQ(RailEnqueueCommand(word, 0, onCompletion, word), 0u);
    }
    ASSERT_TRUE(line.waitUntil([&] { return completedCount() == 500; }, 120s));
    ASSERT_TRUE(line.waitUntil([&] { return line.words().size() == 500; }, 10s));
    const std::vector<uint32_t> words = line.words();
    EXPECT_EQ(std::vector<unsigned long>(words.begin(), words.end()), queued);

    line.setContact(2, 7, true);
    EXPECT_TRUE(line.waitUntil([] { return contactReported(2, 7); }))
        << "the contact never reached the status callback";
    EXPECT_EQ(RailFinalize(), 0u);

    // Each byte went out no sooner than the interface gave clear to send back: the line time
    // of the byte before plus its processing time, and after a poll the answer's last byte
    // plus the processing time.
    const std::vector<SentByte> sent = sentBytes();
    const std::vector<vantro::line::Nanos> answers = line.answerEnds();
    ASSERT_GE(sent.size(), line.bytesReceived());
    vantro::line::CommandFraming framing;
    const vantro::line::Nanos spacing = vantro::line::kByteTime + vantro::line::kDefaultProcessing;
    size_t answer = 0, violations = 0;
    for (size_t i = 1; i < sent.size(); ++i) {
        vantro::line::Nanos earliest = sent[i - 1].at + spacing;
        if (framing.feed(sent[i - 1].value).kind == vantro::line::Decoded::Kind::Poll) {
            ASSERT_LT(answer, answers.size()) << "a byte followed a poll that was never answered";
            earliest = std::max(earliest, answers[answer++] + vantro::line::kDefaultProcessing);
        }
        if (sent[i].at < earliest) {
            ++violations;
            ADD_FAILURE() << "byte " << i << " went out " << (earliest - sent[i].at) / 1000
                          << " us before clear to send";
        }
    }
    EXPECT_EQ(violations, 0u) << "of " << sent.size() << " bytes";
    std::printf("far end: %u bytes, %u seen early by more than the delivery allowance\n",
                line.bytesReceived(), line.violations());
}

TEST_F(TtyLine, OpenSaysWhichHandshake)
{
    struct Case {
        const char *setting;
        const char *text;
    };
    const Case cases[] = {
        {nullptr, "clear to send synthesised (the line has no modem lines, 250 us processing"},
        {"none", "clear to send synthesised (the line has no modem lines, 250 us processing"},
        {"auto", "clear to send synthesised (the line has no modem lines, 250 us processing"},
    };
    for (const Case &c : cases) {
        PtyInterface line;
        if (c.setting)
            setenv("VANTRO_TTY_HANDSHAKE", c.setting, 1);
        const Mapped m = mapLine("tty:" + line.slavePath());
        ASSERT_EQ(m.handle, kBase) << m.err;
        EXPECT_EQ(m.err, "vantro tty: " + line.slavePath() + ": open; handshake: " + c.text +
                             " after each byte)\n");
        EXPECT_EQ(munmap_device_io(m.handle, 1), 0);
    }
    PtyInterface line;
    setenv("VANTRO_TTY_HANDSHAKE", "hardware", 1);
    Mapped m = mapLine(line.slavePath());
    EXPECT_EQ(m.handle, MAP_DEVICE_FAILED);
    EXPECT_EQ(m.err, "vantro tty: " + line.slavePath() +
                         ": VANTRO_TTY_HANDSHAKE=hardware, but the line has no modem lines\n");
    setenv("VANTRO_TTY_HANDSHAKE", "rtscts", 1);
    m = mapLine(line.slavePath());
    EXPECT_EQ(m.error, EINVAL);
    EXPECT_EQ(m.err, "vantro tty: unknown VANTRO_TTY_HANDSHAKE \"rtscts\" (accepted: auto, the "
                     "default, hardware or none)\n");
}


TEST_F(TtyLine, ClearToSendDelayIsDigitsWithinItsBounds)
{
    struct Case {
        const char *setting;
        const char *processing;  // null: refused
    };
    const Case cases[] = {
        {"", "250"},       {"0", "0"},       {"1000000", "1000000"}, {"0040", "40"},
        {"1000001", nullptr}, {"-1", nullptr}, {"+5", nullptr},      {" 5", nullptr},
        {" -0", nullptr},  {"5 ", nullptr},  {"5us", nullptr},       {"0x10", nullptr},
        {"99999999999999999999999", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.setting + "\"");
        PtyInterface line;
        setenv("VANTRO_TTY_CTS_DELAY_US", c.setting, 1);
        const Mapped m = mapLine(line.slavePath());
        if (c.processing) {
            ASSERT_EQ(m.handle, kBase) << m.err;
            EXPECT_EQ(m.err, "vantro tty: " + line.slavePath() +
                                 ": open; handshake: clear to send synthesised (the line has no "
                                 "modem lines, " + c.processing + " us processing after each byte)\n");
            EXPECT_EQ(munmap_device_io(m.handle, 1), 0);
        } else {
            EXPECT_EQ(m.handle, MAP_DEVICE_FAILED);
            EXPECT_EQ(m.error, EINVAL);
            EXPECT_EQ(m.err, std::string("vantro tty: VANTRO_TTY_CTS_DELAY_US \"") + c.setting +
                                 "\" is no number of microseconds from 0 to 1000000\n");
        }
    }
}
TEST_F(TtyLine, OpenErrorsNameThePathTheReasonAndAHint)
{
    std::ofstream(dir + "/file") << "not a line\n";
    symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str());
    struct Case {
        std::string device;
        int error;
        std::string message;  // regex
    };
    const std::vector<Case> cases = {
        {dir + "/missing", ENOENT,
         "vantro tty: " + dir + "/missing: No such file or directory \\((serial ports found:( /dev/\\S+)+; "
                                "vantroports tells them apart|no serial ports found: is the adapter plugged in\\?)\\)\n"},
        {"tty:" + dir + "/dangling", ENOENT, "vantro tty: " + dir + "/dangling: No such file or directory \\(.*\\)\n"},
        {dir, EISDIR, "vantro tty: " + dir + ": Is a directory \\(name the serial device node, such as /dev/ttyUSB0\\)\n"},
        {dir + "/file", ENOTTY,
         "vantro tty: " + dir + "/file: not a terminal \\(name the serial device node, such as /dev/ttyUSB0\\)\n"},
    };
    for (const Case &c : cases) {
        const Mapped m = mapLine(c.device);
        EXPECT_EQ(m.handle, MAP_DEVICE_FAILED) << c.device;
        EXPECT_EQ(m.error, c.error) << c.device;
        EXPECT_TRUE(std::regex_match(m.err, std::regex(c.message))) << m.err;
    }
}

TEST_F(TtyLine, SecondUserOfTheLineIsRefusedWithItsProcess)
{
    PtyInterface line(dir + "/line");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the line as another program would: open and locked.
        const int fd = open(line.slavePath().c_str(), O_RDWR | O_NOCTTY);
        char c = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const Mapped m = mapLine(line.link());
    c = 'x';
    (void)!write(done[1], &c, 1);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(m.handle, MAP_DEVICE_FAILED);
    EXPECT_EQ(m.error, EBUSY);
    EXPECT_TRUE(std::regex_match(m.err, std::regex("vantro tty: " + line.link() +
                                                  ": line in use by process " +
                                                  std::to_string(child) + " \\(.+\\)\n")))
        << m.err;

    // The line is free again once that program has gone.
    const Mapped again = mapLine(line.link());
    ASSERT_EQ(again.handle, kBase) << again.err;
    // A second mapping in this process is refused too.
    const Mapped twice = mapLine(line.link());
    EXPECT_EQ(twice.error, EBUSY);
    EXPECT_EQ(twice.err, "vantro tty: " + line.link() + ": line in use by this process (" +
                             line.link() + " is open)\n");
    EXPECT_EQ(munmap_device_io(again.handle, 1), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

// A member of the line's group, not root (as the dialout group is for a serial port): the
// line opens, closes and opens again (the exclusive mode ends with the close), and a close
// returns only once the last byte has had its frame's time on the wire.
TEST_F(TtyLine, AMemberOfTheLinesGroupOpensTheLineAgainAfterAClose)
{
    PtyInterface line;
    struct stat st;
    ASSERT_EQ(stat(line.slavePath().c_str(), &st), 0);
    ASSERT_EQ(chmod(line.slavePath().c_str(), 0660), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        auto fail = [&](const std::string &what) {
            (void)!write(report[1], what.data(), what.size());
            _exit(1);
        };
        const gid_t group = st.st_gid;
        if (setgroups(1, &group) != 0 || setgid(65534) != 0 || setuid(65534) != 0 || geteuid() == 0)
            fail("cannot become a member of the line's group");
        setenv("VANTRO_DEVICE", line.slavePath().c_str(), 1);
        for (int round = 0; round < 3; ++round) {
            errno = 0;
            const uintptr_t handle = mmap_device_io(1, kBase);
            if (handle == MAP_DEVICE_FAILED)
                fail("open " + std::to_string(round) + ": " + std::strerror(errno));
            out8(kBase + 3, 0x80);  // 2400 baud, 8N2, as the engine sets the line up
            out8(kBase + 0, 0x30);
            out8(kBase + 1, 0x00);
            out8(kBase + 3, 0x07);
            out8(kBase + 0, 0x60);
            const vantro::line::Nanos written = steadyNanos();
            if (munmap_device_io(handle, 1) != 0)
                fail("close " + std::to_string(round) + ": " + std::strerror(errno));
            if (steadyNanos() - written < vantro::line::kByteTime)
                fail("close " + std::to_string(round) + " before the byte's frame was over");
        }
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(text, "");
    // Written straight to the registers: no engine, no line start.
    EXPECT_TRUE(line.waitUntil([&] { return line.allWords().size() >= 3; }, 20s));
    EXPECT_EQ(line.allWords(), (std::vector<uint32_t>{0x60, 0x60, 0x60}));
}

// A start right after a stop keeps the handshake: the new engine's first byte goes out no
// sooner than the old engine's last byte's frame and the interface's processing time after
// it (times taken on the PC's side, where the engine writes).
TEST_F(TtyLine, StartRightAfterAStopKeepsTheHandshake)
{
    PtyInterface line(dir + "/line");
    setenv("VANTRO_DEVICE", line.link().c_str(), 1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    constexpr int kRestarts = 8;
    vantro::line::Nanos shortest = INT64_MAX;
    for (int round = 0; round < kRestarts; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(RailInitialize(kBase, 0, 0, 1, onStatus), 0u);
        // The stop comes as soon as a command's last byte has been written.
        const unsigned long word = round % 2 ? 0x60 : 0x0305 + round;
        g_markerSent = false;
        g_marker = static_cast<int>(word & 0xFF);
        ASSERT_EQ(RailEnqueueCommand(word, 1, onCompletion, 1), 0u);
        ASSERT_TRUE(line.waitUntil([&] {
            for (int spin = 0; spin < 100000; ++spin) {
                if (g_markerSent.load())
                    return true;
                std::this_thread::yield();
            }
            return false;
        }));
        g_marker = -1;
        ASSERT_EQ(RailFinalize(), 0u);
        const size_t before = sentBytes().size();
        ASSERT_GT(before, 0u);
        ASSERT_EQ(RailInitialize(kBase, 0, 0, 1, onStatus), 0u);
        ASSERT_TRUE(line.waitUntil([&] { return sentBytes().size() > before; }));
        ASSERT_EQ(RailFinalize(), 0u);
        const std::vector<SentByte> sent = sentBytes();
        shortest = std::min(shortest, sent[before].at - sent[before - 1].at);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_GE(shortest, vantro::line::kByteTime + vantro::line::kDefaultProcessing);
    // Within each engine and across every restart alike, no byte went out before the one
    // before it had had its frame and the processing time. (The far end's own count is no
    // measure here: it reads late around each reopening of the line.)
    const std::vector<SentByte> sent = sentBytes();
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].at - sent[i - 1].at, vantro::line::kByteTime + vantro::line::kDefaultProcessing)
            << "byte " << i;
    std::printf("tty restarts: %d, shortest gap from the old engine's last byte to the new "
                "engine's first %.3f ms\n",
                kRestarts, static_cast<double>(shortest) / 1e6);
}

// The registers, read as the pump reads them, over a line whose far end hangs up.
TEST_F(TtyLine, DeviceLostShowsAFramingErrorOnceAndNothingElse)
{
    PtyInterface line;
    Mapped m = mapLine(line.slavePath());
    ASSERT_EQ(m.handle, kBase) << m.err;
    EXPECT_EQ(in8(kBase + 5) & 0x60, 0x60) << "an idle line's transmitter is empty";
    EXPECT_EQ(in8(kBase + 6) & 0x10, 0x10) << "clear to send on an idle line";
    line.hangUp();
    testing::internal::CaptureStderr();
    const uint8_t lsr = in8(kBase + 5);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lsr, 0x08);
    // An end of file or EIO, whichever the read meets first.
    EXPECT_TRUE(err == "vantro tty: " + line.slavePath() + ": device lost (hang-up)\n" ||
                err == "vantro tty: " + line.slavePath() + ": device lost (Input/output error)\n")
        << err;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(in8(kBase + 6) & 0x10, 0x00);
        EXPECT_EQ(in8(kBase + 5), 0x00);
    }
    EXPECT_EQ(munmap_device_io(m.handle, 1), 0);
}


TEST_F(TtyLine, EngineStartedAgainAfterTheFarEndCameBack)
{
    PtyInterface line(dir + "/line");
    setenv("VANTRO_DEVICE", line.link().c_str(), 1);
    ASSERT_EQ(RailInitialize(kBase, 0, 0, 4, onStatus), 0u);
    ASSERT_TRUE(line.waitUntil([&] { return line.polls() > 3; }));
    char reason[256] = "x";
    ASSERT_EQ(RailGetLineReason(reason, sizeof reason), 0u);
    EXPECT_STREQ(reason, "");
    testing::internal::CaptureStderr();
    line.hangUp();
    _RAILHEALTH health{};
    ASSERT_TRUE(line.waitUntil([&] { return RailGetHealth(&health) == 0 && !health.pumpRunning; }));
    testing::internal::GetCapturedStderr();
    // The device's own reason, not the engine's framing error that ended the pump.
    EXPECT_EQ(health.lastError, RC_SERIAL_FRAMING_ERROR);
    ASSERT_EQ(RailGetLineReason(reason, sizeof reason), 0u);
    EXPECT_TRUE(std::string(reason) == "device lost (hang-up)" ||
                std::string(reason) == "device lost (Input/output error)")
        << reason;
    ASSERT_EQ(RailEnqueueCommand(0x0305, 0, onCompletion, 1), 0u);
    EXPECT_EQ(RailFinalize(), 0u);
    EXPECT_EQ(RailGetLineReason(reason, sizeof reason), RC_NOT_INITIALIZED);

    // While the far end is away its name is gone too: the set-up says why it cannot open it.
    std::remove(line.link().c_str());
    testing::internal::CaptureStderr();
    ASSERT_EQ(RailInitialize(kBase, 0, 0, 4, onStatus), 0u);
    ASSERT_TRUE(line.waitUntil([&] { return RailGetHealth(&health) == 0 && !health.pumpRunning; }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(health.lastError, static_cast<RCSTATUS>(ENOENT));
    ASSERT_EQ(RailGetLineReason(reason, sizeof reason), 0u);
    EXPECT_EQ(std::string(reason).rfind(line.link() + ": No such file or directory (", 0), 0u)
        << reason;
    EXPECT_EQ(err.find("vantro tty: " + std::string(reason) + "\n"), 0u) << err;
    EXPECT_EQ(RailFinalize(), 0u);

    line.comeBack();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(RailInitialize(kBase, 0, 0, 4, onStatus), 0u);
    ASSERT_EQ(RailEnqueueCommand(0x0206, 0, onCompletion, 2), 0u);
    // After the first engine's start: the new engine's start, then its command.
    EXPECT_TRUE(line.waitUntil([&] { return line.words().size() >= 2; }, 20s)) << line.bytesReceived();
    EXPECT_EQ(line.words(), (std::vector<uint32_t>{0x20, 0x0206}));
    line.setContact(1, 3, true);
    EXPECT_TRUE(line.waitUntil([] { return contactReported(1, 3); }, 20s));
    EXPECT_EQ(RailFinalize(), 0u);
}

} // namespace

namespace {

// Register accesses as the engine's set-up and pump make them, seen on the tty.
TEST_F(TtyLine, RegistersBecomeTheTtysSettingsAndBytes)
{
    PtyInterface line;
    const Mapped m = mapLine(line.slavePath());
    ASSERT_EQ(m.handle, kBase) << m.err;
    const int slave = open(line.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);

    struct Format {
        uint8_t dll, lcr;
        speed_t speed;
        bool twoStops, odd;
    };
    const Format formats[] = {
        {0x30, 0x07, B2400, true, false},   // the engine's set-up: 2400 8N2
        {0x0C, 0x1A, B9600, false, false},  // 9600 7E1
        {0x01, 0x0B, B115200, false, true}, // 115200 8O1
    };
    for (const Format &f : formats) {
        out8(kBase + 3, 0x80);
        out8(kBase + 0, f.dll);
        out8(kBase + 1, 0x00);
        out8(kBase + 3, f.lcr);
        struct termios tio;
        ASSERT_EQ(tcgetattr(slave, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), f.speed) << int(f.dll);
        // (A pseudo-terminal keeps 8 data bits without parity, whatever it is told.)
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, f.twoStops) << int(f.dll);
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, f.odd) << int(f.dll);
    }

    // A divisor without a standard speed: one line naming it, the speed kept.
    out8(kBase + 3, 0x80);
    out8(kBase + 0, 0x07);
    testing::internal::CaptureStderr();
    out8(kBase + 3, 0x07);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vantro tty: " + line.slavePath() +
                  ": divisor 7 (16457.1 baud) gives no standard speed; the line keeps 115200 baud\n");

    // The engine's set-up again; then a poll, and the far end's answer arrives in order with
    // data ready and no error bits.
    out8(kBase + 3, 0x80);
    out8(kBase + 0, 0x30);
    out8(kBase + 1, 0x00);
    out8(kBase + 3, 0x07);
    out8(kBase + 2, 0xC7);
    ASSERT_EQ(in8(kBase + 5) & 0x01, 0x00) << "nothing waits after the FIFOs were cleared";
    // The far end answers a poll of one module: its two bytes.
    // A 0xFF comes doubled from the kernel, which marks bad bytes with 0xFF 0x00.
    line.setContact(0, 1, true);  // bit 15: high byte 0x80
    for (unsigned contact = 9; contact <= 16; ++contact)
        line.setContact(0, contact, true);  // bits 7..0: low byte 0xFF
    out8(kBase + 0, 0x81);
    std::vector<uint8_t> got;
    ASSERT_TRUE(line.waitUntil([&] {
        while (in8(kBase + 5) & 0x01) {
            EXPECT_EQ(in8(kBase + 5) & 0x0E, 0x00);
            got.push_back(in8(kBase + 0));
        }
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<uint8_t>{0xFF, 0x80}));

    // Clear to send comes back once the answer is in and the processing time has passed; the
    // modem status shows the change once in its delta bit.
    uint8_t msr = 0;
    ASSERT_TRUE(line.waitUntil([&] { return ((msr = in8(kBase + 6)) & 0x10) != 0; }));
    EXPECT_EQ(msr & 0x01, 0x01) << "delta clear to send";
    EXPECT_EQ(in8(kBase + 6) & 0x01, 0x00) << "the delta bit is cleared by the read";

    // Clearing the receive FIFO drops an answer that has arrived and not been read.
    out8(kBase + 0, 0x81);
    ASSERT_TRUE(line.waitUntil([&] {
        int waiting = 0;  // 0xFF 0xFF 0x80: the kernel doubles the 0xFF
        return ioctl(slave, FIONREAD, &waiting) == 0 && waiting == 3;
    }));
    out8(kBase + 2, 0xC3);
    EXPECT_EQ(in8(kBase + 5) & 0x01, 0x00);

    close(slave);
    EXPECT_EQ(munmap_device_io(m.handle, 1), 0);
}

} // namespace

namespace {

// The answer rule the tty device applies over a line's own clear to send (hardware flow
// control): low while a poll's answer is due, until its last byte came or its time-out passed.
TEST(HandshakeModel, LineClearToSendIsHeldLowWhileAPollsAnswerIsDue)
{
    using vantro::line::Nanos;
    const Nanos ms = 1000000;
    vantro::line::HandshakeModel model;
    // A command byte: the line alone decides.
    model.pcByte(0x21, 10 * ms);
    EXPECT_TRUE(model.ctsWithLine(true, 10 * ms));
    EXPECT_FALSE(model.ctsWithLine(false, 100 * ms));
    model.pcByte(0x05, 20 * ms);
    // A poll of two modules: four answer bytes, held low however late they are handed on.
    model.pcByte(0x82, 30 * ms);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(model.ctsWithLine(true, (40 + 10 * i) * ms)) << i;
        model.answerByte((41 + 10 * i) * ms);
    }
    EXPECT_FALSE(model.ctsWithLine(true, 75 * ms));
    model.answerByte(76 * ms);
    EXPECT_TRUE(model.ctsWithLine(true, 76 * ms));
    EXPECT_FALSE(model.ctsWithLine(false, 76 * ms));
    // An answer that never comes: low until its line time and the margin have passed.
    model.pcByte(0x81, 100 * ms);
    const Nanos due = 100 * ms + model.processing() + 2 * model.byteTime() + vantro::line::kAnswerMargin;
    EXPECT_FALSE(model.ctsWithLine(true, due - 1));
    EXPECT_TRUE(model.ctsWithLine(true, due));
}

} // namespace
