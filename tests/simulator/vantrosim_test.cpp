// vantrosim: the simulated layout behind a pseudo-terminal, with this test as the PC.
#include "sim_control.h"
#include "sim_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

using namespace vantro::test;
using namespace std::chrono_literals;

namespace {

constexpr auto kPatience = 10s;  // hang guard only
// A byte's line time at 2400 baud (11 bits) plus the interface's processing time, with room.
constexpr auto kByteGap = 5500us;

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string tempDir()
{
    char pattern[] = "/tmp/vantrosim-test-XXXXXX";
    const char *dir = ::mkdtemp(pattern);
    if (dir == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return dir;
}

// vantrosim with the given arguments; its standard output and error go to files.
class Vantrosim {
public:
    Vantrosim(const std::string &dir, std::vector<std::string> args) : out_(dir + "/out"), err_(dir + "/err")
    {
        const char *programs = std::getenv("SIM_PROGRAMS");
        if (programs == nullptr)
            throw std::runtime_error("SIM_PROGRAMS names the programs' folder");
        std::string program = std::string(programs) + "/vantrosim";
        args.insert(args.begin(), program);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            throw std::runtime_error("posix_spawn vantrosim");
    }
    ~Vantrosim()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Sends sig and waits for the end (SIGKILL after the hang guard); the wait status.
    int end(int sig)
    {
        ::kill(pid_, sig);
        return wait();
    }
    int wait()
    {
        int status = 0;
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up)
                ::kill(pid_, SIGKILL);
            std::this_thread::sleep_for(5ms);
        }
        pid_ = -1;
        return status;
    }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

private:
    pid_t pid_ = -1;
    std::string out_, err_;
};

// The PC's end: the line opened through the link, raw.
class PcEnd {
public:
    explicit PcEnd(const std::string &link)
    {
        if (!waitUntil([&] { return exists(link); }, kPatience))
            throw std::runtime_error("no link " + link);
        fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio;
        if (fd_ < 0 || ::tcgetattr(fd_, &tio) != 0)
            throw std::runtime_error("cannot open " + link);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
    ~PcEnd() { ::close(fd_); }

    // Each byte after the interface has had its time for the one before (the handshake kept).
    void send(const std::vector<uint8_t> &bytes)
    {
        for (uint8_t b : bytes) {
            ASSERT_EQ(::write(fd_, &b, 1), 1);
            std::this_thread::sleep_for(kByteGap);
        }
    }
    // All at once, against the handshake.
    void blast(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::vector<uint8_t> receive(size_t n)
    {
        std::vector<uint8_t> got;
        const auto give_up = std::chrono::steady_clock::now() + kPatience;
        while (got.size() < n && std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                uint8_t buffer[64];
                ssize_t r = ::read(fd_, buffer, sizeof buffer);
                if (r > 0)
                    got.insert(got.end(), buffer, buffer + r);
            }
        }
        return got;
    }

private:
    int fd_ = -1;
};

std::string stateLine(SimControl &control, const std::string &key)
{
    for (const std::string &line : control.command("state"))
        if (line.rfind(key + " ", 0) == 0)
            return line;
    return "";
}

class VantrosimTest : public ::testing::Test {
protected:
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
    pc.send({0x00, 0x0C, 0x60, 0x22, 0x05, 0x20, 0x00, 0x80});
    pc.send({0x83});
    // Module 0 with contact 1, module 1, module 2 with contact 16: low byte first.
    EXPECT_EQ(pc.receive(6), (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x00, 0x01, 0x00}));
    std::this_thread::sleep_for(kByteGap);
    pc.send({0xC3});
    EXPECT_EQ(pc.receive(2), (std::vector<uint8_t>{0x01, 0x00}));

    EXPECT_EQ(stateLine(control, "element"), "element 5 round solenoid off");
    EXPECT_EQ(stateLine(control, "polls"), "polls 2");
    EXPECT_EQ(stateLine(control, "violations"), "violations 0");
    for (const char *uartFault : {"inject framing", "inject runaway"})
        EXPECT_THROW(control.command(uartFault), std::runtime_error) << uartFault;
    EXPECT_TRUE(waitUntil([&] { return slurp(trace).find("RX 00\n") != std::string::npos; }, kPatience));

    int status = sim.end(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(commandWords(readTrace(trace)), (std::vector<uint32_t>{0x000C, 0x60, 0x2205, 0x20, 0x0080}));
    EXPECT_EQ(slurp(trace).find("handshake violation"), std::string::npos) << slurp(trace);
    EXPECT_NE(sim.out().find("vantrosim: 10 bytes from the PC, 2 polls answered, 0 handshake violations\n"),
              std::string::npos)
        << sim.out();
}

// Ends on either signal with the summary, leaving neither the socket nor the link behind.
class VantrosimEnd : public VantrosimTest, public ::testing::WithParamInterface<int> {};

TEST_P(VantrosimEnd, BytesAgainstTheHandshakeAreCountedAndTheEndIsClean)
{
    Vantrosim sim(dir, {"--link", link, "--control", socket, "--trace", trace, "--cts-delay-us", "400"});
    SimControl control(socket);
    {
        PcEnd pc(link);
        pc.blast({0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61});
        ASSERT_TRUE(waitUntil([&] { return count(slurp(trace), "TX 61\n") == 8; }, kPatience)) << slurp(trace);
    }
    const std::string violations = stateLine(control, "violations");
    ASSERT_EQ(violations.rfind("violations ", 0), 0u);
    const unsigned counted = std::stoul(violations.substr(11));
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

INSTANTIATE_TEST_SUITE_P(Signals, VantrosimEnd, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto &info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST_F(VantrosimTest, TheLinkNamesTheLineAndReplacesOnlyAnOldLink)
{
    ASSERT_EQ(::symlink("/nonexistent/pts", link.c_str()), 0);  // left by a run that died
    {
        Vantrosim sim(dir, {"--link", link});
        ASSERT_TRUE(waitUntil([&] { return sim.out().find('\n') != std::string::npos; }, kPatience));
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

    std::ofstream(dir + "/file") << "keep";
    Vantrosim refused(dir, {"--link", dir + "/file"});
    int status = refused.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    EXPECT_EQ(refused.err(), "vantrosim: " + dir + "/file exists and is not a symbolic link\n");
    EXPECT_EQ(slurp(dir + "/file"), "keep");
}

TEST_F(VantrosimTest, HelpAndBadOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *stream;  // "out" or "err"
        const char *text;    // a part of it
    };
    const Case cases[] = {
        {{"--help"}, 0, "out", "  contact <module 0-15> <contact 1-16> on|off|track\n"},
        {{"--help"}, 0, "out", "  --cts-delay-us N"},
        {{"--bogus"}, 2, "err", "vantrosim: unknown option '--bogus'\nusage: vantrosim"},
        {{"--link"}, 2, "err", "vantrosim: --link needs a value\n"},
        {{"--cts-delay-us", "fast"}, 2, "err", "vantrosim: --cts-delay-us wants microseconds from 0 to 1000000, not 'fast'\n"},
        {{"extra"}, 2, "err", "vantrosim: unexpected argument 'extra'\n"},
    };
    for (const Case &c : cases) {
        Vantrosim sim(dir, c.args);
        int status = sim.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[0] << ": status " << status;
        const std::string text = std::string(c.stream) == "out" ? sim.out() : sim.err();
        EXPECT_NE(text.find(c.text), std::string::npos) << c.args[0] << ":\n" << text;
    }
}
