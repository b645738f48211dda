// vantrosim: the simulated layout behind a pseudo-terminal, with this test as the PC.
#include "sim_control.h"
#include "sim_trace.h"
#include "vantrosim_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace vantro::test;

namespace {

// The PC's end: the line opened through the link, raw.
class PcEnd {
public:
    // Throws if the link never appears or cannot be opened as a terminal. Raw mode matters because
    // the bytes are binary: a terminal in its usual mode could echo them, translate line ends or
    // act on control characters.
    explicit PcEnd(const std::string &link)
    {
        if (!waitUntil([&] { return exists(link); }, kHangGuard))
            throw std::runtime_error("no link " + link);
        fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio;
        if (fd_ < 0 || ::tcgetattr(fd_, &tio) != 0)
            throw std::runtime_error("cannot open " + link);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~PcEnd() { ::close(fd_); }

    // Each byte once the one before has gone by in the trace (clear to send is back before
    // its last stop bit ends): the handshake kept, however late the line delivers.
    void send(const std::vector<uint8_t> &bytes, const std::string &trace)
    {
        for (uint8_t b : bytes) {
            // Counted before the write; counted afterwards, a byte already traced would be
            // included and the wait below would run into its guard.
            const size_t before = count(slurp(trace), " TX ");
            // A failed ASSERT returns from send only; the calling test carries on with its next
            // statement.
            ASSERT_EQ(::write(fd_, &b, 1), 1);
            ASSERT_TRUE(waitUntil([&] { return count(slurp(trace), " TX ") > before; }, kHangGuard));
        }
    }
    // All at once, against the handshake.
    void blast(const std::vector<uint8_t> &bytes)
    {
        // The whole vector has to go out in one write; a short write fails the check instead of
        // being continued.
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Gives back whatever came before the deadline, which may be fewer than n bytes, or more,
    // since a read takes up to 64 at once. Comparing the result with an exact vector therefore
    // shows missing bytes as well as surplus ones from the same read.
    std::vector<uint8_t> receive(size_t n)
    {
        std::vector<uint8_t> got;
        const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
        while (got.size() < n && std::chrono::steady_clock::now() < give_up) {
            // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
            // arrives.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                uint8_t buffer[64];
                ssize_t r = ::read(fd_, buffer, sizeof buffer);
                // An end of file or an error adds nothing and does not stop the loop; it tries
                // again until the deadline.
                if (r > 0)
                    got.insert(got.end(), buffer, buffer + r);
            }
        }
        return got;
    }

private:
    int fd_ = -1;
};

// Finds the first state line that starts with the key and a space, so a longer key with the same
// beginning does not match. Without a match the result is empty, which callers must allow for
// before cutting it up.
std::string stateLine(SimControl &control, const std::string &key)
{
    for (const std::string &line : control.command("state"))
        if (line.rfind(key + " ", 0) == 0)
            return line;
    return "";
}

class VantrosimTest : public ::testing::Test {
protected:
    // Has to stay ahead of the three paths: members are initialised in order of declaration, and
    // each path is built from dir.
    std::string dir = tempDir();
    std::string link = dir + "/line";
    std::string socket = dir + "/control.sock";
    std::string trace = dir + "/trace";
};

} // namespace

TEST_F(VantrosimTest, CommandsArriveInOrderAndPollsAreAnswered)
{
    Vantrosim sim(dir, {"--link", link, "--control", socket, "--trace", trace});
    SimControl control(socket);
    control.command("trains pause");
    control.command("contact 0 1 on");
    control.command("contact 2 16 on");
    PcEnd pc(link);
    // Eight bytes make five words: 000C, 60, 2205, 20 and 0080. 60 and 20 stand alone, the others
    // take two bytes. The final 0x80 is the second byte of a pair and so no poll, which is why the
    // poll count below is 2.
    pc.send({0x00, 0x0C, 0x60, 0x22, 0x05, 0x20, 0x00, 0x80}, trace);
    pc.send({0x83}, trace);
    // Module 0 with contact 1, module 1, module 2 with contact 16: low byte first.
    EXPECT_EQ(pc.receive(6), (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x00, 0x01, 0x00}));
    std::this_thread::sleep_for(kByteGap);  // the answer's last stop bits
    // Asks for the third module alone: the answer is the same pair that ended the answer to 0x83,
    // module 2 with contact 16.
    pc.send({0xC3}, trace);
    EXPECT_EQ(pc.receive(2), (std::vector<uint8_t>{0x01, 0x00}));

    EXPECT_EQ(stateLine(control, "element"), "element 5 round solenoid off");
    EXPECT_EQ(stateLine(control, "polls"), "polls 2");
    EXPECT_EQ(stateLine(control, "violations"), "violations 0");
    // A request the simulator refuses comes back as an exception from command.
    for (const char *uartFault : {"inject framing", "inject runaway"})
        EXPECT_THROW(control.command(uartFault), std::runtime_error) << uartFault;
    EXPECT_TRUE(waitUntil([&] { return slurp(trace).find("RX 00\n") != std::string::npos; }, kHangGuard));

    int status = sim.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(commandWords(readTrace(trace)), (std::vector<uint32_t>{0x000C, 0x60, 0x2205, 0x20, 0x0080}));
    EXPECT_EQ(slurp(trace).find("handshake violation"), std::string::npos) << slurp(trace);
    // Ten bytes are the eight of the command words and the two poll bytes.
    EXPECT_NE(sim.out().find("vantrosim: 10 bytes from the PC, 2 polls answered, 0 handshake violations\n"),
              std::string::npos)
        << sim.out();
}

// Ends on either signal with the summary, leaving neither the socket nor the link behind.
class VantrosimEnd : public VantrosimTest, public ::testing::WithParamInterface<int> {};

TEST_P(VantrosimEnd, BytesAgainstTheHandshakeAreCountedAndTheEndIsClean)
{
    // Clear to send comes back 400 us late, so bytes written in one go run into the time it is
    // low.
    Vantrosim sim(dir, {"--link", link, "--control", socket, "--trace", trace, "--cts-delay-us", "400"});
    SimControl control(socket);
    {
        PcEnd pc(link);
        pc.blast({0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61});
        // All eight must show up in the trace: a byte sent against the handshake is counted as a
        // violation but still taken in. Waiting for the last also makes the count read below
        // final.
        ASSERT_TRUE(waitUntil([&] { return count(slurp(trace), "TX 61\n") == 8; }, kHangGuard)) << slurp(trace);
    }
    const std::string violations = stateLine(control, "violations");
    // Checked before the substr, because stateLine may return an empty string and substr(11) would
    // throw on it; 11 is the length of the prefix.
    ASSERT_EQ(violations.rfind("violations ", 0), 0u);
    const unsigned counted = std::stoul(violations.substr(11));
    // How many bytes meet a low clear to send depends on timing, so only a range is fixed here.
    // The number read is then held against the trace and the summary, which must agree with it
    // exactly.
    EXPECT_GE(counted, 1u);
    EXPECT_LE(counted, 7u);  // the first byte came with clear to send

    int status = sim.end(GetParam());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << sim.err();
    EXPECT_FALSE(exists(link));
    EXPECT_FALSE(exists(socket));
    EXPECT_EQ(count(slurp(trace), "handshake violation: 61 arrived with clear to send low\n"), counted)
        << slurp(trace);
    EXPECT_NE(sim.out().find("vantrosim: 8 bytes from the PC, 0 polls answered, " + std::to_string(counted) +
                             " handshake violations\n"),
              std::string::npos)
        << sim.out();
    EXPECT_EQ(sim.err(), "");
}

// Names the two runs after their signals instead of by index.
INSTANTIATE_TEST_SUITE_P(Signals, VantrosimEnd, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST_F(VantrosimTest, TheLinkNamesTheLineAndReplacesOnlyAnOldLink)
{
    ASSERT_EQ(::symlink("/nonexistent/pts", link.c_str()), 0);  // left by a run that died
    {
        Vantrosim sim(dir, {"--link", link});
        // The newline shows that the whole first line has been written, so the exact comparison
        // below does not see half of it.
        ASSERT_TRUE(waitUntil([&] { return sim.out().find('\n') != std::string::npos; }, kHangGuard));
        // readlink writes no terminating zero; the zeroed array and the byte held back from its
        // size keep target terminated.
        char target[256] = {};
        ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
        EXPECT_EQ(sim.out(), "vantrosim: line " + std::string(target) + ", linked from " + link + "\n");
        int line = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_TRUE(::isatty(line));
        ::close(line);
        sim.end(SIGTERM);
    }
    EXPECT_FALSE(exists(link));

    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the simulator starts.
    std::ofstream(dir + "/file") << "keep";
    Vantrosim refused(dir, {"--link", dir + "/file"});
    // Waits without sending a signal: the refusal has to end the process by itself, with status 1.
    int status = refused.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(refused.err(), "vantrosim: " + dir + "/file exists and is not a symbolic link\n");
    EXPECT_EQ(slurp(dir + "/file"), "keep");
}

TEST_F(VantrosimTest, HelpAndBadOptions)
{
    struct Case {
        std::vector<std::string> args;
        // 0 for help and 2 for a bad command line, as distinct from the 1 given for an unusable
        // link path.
        int status;
        const char *stream;  // "out" or "err"
        const char *text;    // a part of it
    };
    // The delay cases sit at the edges of the parser: 1000001 is one above the limit, and a
    // leading plus sign or space, which strtol would accept, must be refused like an empty value.
    const Case cases[] = {
        {{"--help"}, 0, "out", "  contact <module 0-15> <contact 1-16> on|off|track\n"},
        {{"--help"}, 0, "out", "  --cts-delay-us N"},
        // Only what it does: the UART's faults are the PC's port's here.
        {{"--help"}, 0, "out", "  inject stray <hex byte>\n  interface baud"},
        {{"--bogus"}, 2, "err", "vantrosim: unknown option '--bogus'\nusage: vantrosim"},
        {{"--link"}, 2, "err", "vantrosim: --link needs a value\n"},
        {{"--cts-delay-us", "fast"}, 2, "err", "vantrosim: --cts-delay-us wants microseconds from 0 to 1000000, not 'fast'\n"},
        {{"--cts-delay-us", "1000001"}, 2, "err", "vantrosim: --cts-delay-us wants microseconds from 0 to 1000000, not '1000001'\n"},
        {{"--cts-delay-us", "+400"}, 2, "err", "vantrosim: --cts-delay-us wants microseconds from 0 to 1000000, not '+400'\n"},
        {{"--cts-delay-us", " 400"}, 2, "err", "vantrosim: --cts-delay-us wants microseconds from 0 to 1000000, not ' 400'\n"},
        {{"--cts-delay-us", ""}, 2, "err", "vantrosim: --cts-delay-us wants microseconds from 0 to 1000000, not ''\n"},
        {{"extra"}, 2, "err", "vantrosim: unexpected argument 'extra'\n"},
    };
    for (const Case &c : cases) {
        // A new process for each case, which must end on its own; one that took the bad option and
        // kept running would not get past wait with the expected status.
        Vantrosim sim(dir, c.args);
        int status = sim.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[0] << ": status " << status;
        const std::string text = std::string(c.stream) == "out" ? sim.out() : sim.err();
        EXPECT_NE(text.find(c.text), std::string::npos) << c.args[0] << ":\n" << text;
    }
}
