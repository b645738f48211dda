/*
 * Runs one vantrod child per object, in a temporary folder of its own, and learns what it did from
 * the files there: the ports from its standard output, the commands from the simulator's trace.
 * The constructor blocks until the ports are known unless told Wait::Started, and the destructor
 * stops the child and expects exit status 0. A positive pid_ means the child has still to be
 * reaped; the paths that reap it set pid_ to -1, so no later signal goes to a reused pid.
 */
#include "daemon.h"

#include "command_decoder.h"

#include "built_files.h"
#include "child_process.h"
#include "line_commands.h"
#include "sim_trace.h"
#include "srcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>

namespace vantro::test {

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares whole arguments, so "--http" matches but "--http=x" would not.
bool names(const std::vector<std::string> &args, std::initializer_list<const char *> options)
{
    return std::any_of(args.begin(), args.end(), [&](const std::string &a) {
        return std::any_of(options.begin(), options.end(), [&](const char *o) { return a == o; });
    });
}

} // namespace

Daemon::Daemon(std::vector<std::string> args, Wait wait, const std::string &device)
{
    dir_ = makeTempFolder("vantrod-test");
    Spawn how;
    // Port 0 lets the kernel pick a free port; waitUntilServing reads the real number from the
    // output.
    if (!names(args, {"--srcp"}))
        how.args = {"--srcp", "127.0.0.1:0"};
    // The web panel's default port is one for all: tests running at once would share it.
    if (!names(args, {"--http", "--no-http"}))
        how.args.push_back("--no-http");
    // And the phones' default port.
    if (!names(args, {"--withrottle", "--no-withrottle"}))
        how.args.push_back("--no-withrottle");
    how.args.insert(how.args.end(), args.begin(), args.end());
    how.environment = {"VANTRO_DEVICE=" + device, "VANTRO_SIM_TRACE=" + tracePath(),
                       "VANTRO_SIM_CONTROL=" + dir_ + "/sim.sock",
                       // a daemon starved of CPU must not see line errors
                       "VANTRO_SIM_MAX_STALL_MS=20"};
    how.outFile = dir_ + "/stdout";
    how.errFile = dir_ + "/stderr";
    pid_ = spawnProgram(builtFile("vantrod"), how);
    if (wait == Wait::Started)
        return;

    try {
        waitUntilServing(names(args, {"--http"}), names(args, {"--withrottle"}), wait);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the child is ended here. pid_ is
        // already -1 if waitUntilServing saw it exit.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        throw;
    }
    if (device == "sim")
        control().command("trains pause");
}

void Daemon::waitUntilServing(bool http, bool withrottle, Wait wait)
{
    // Each pattern ends with the newline, so a line caught half written, say ":43" of ":4305",
    // does not yield a cut-off port.
    const std::regex phones("(^|\n)withrottle listening on [^ ]+:([0-9]+)\n");
    const std::regex srcp("(^|\n)srcp listening on [^ ]+:([0-9]+)\n");
    const std::regex web("(^|\n)http listening on http://[^ ]+:([0-9]+)/\n");
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (;;) {
        std::smatch m;
        const std::string out = output();
        if (srcpPort_ == 0 && std::regex_search(out, m, srcp))
            srcpPort_ = std::stoi(m[2].str());
        if (http && httpPort_ == 0 && std::regex_search(out, m, web))
            httpPort_ = std::stoi(m[2].str());
        if (withrottle && withrottlePort_ == 0 && std::regex_search(out, m, phones))
            withrottlePort_ = std::stoi(m[2].str());
        if (srcpPort_ != 0 && (!http || httpPort_ != 0) && (!withrottle || withrottlePort_ != 0))
            break;
        // Checked after the ports, so a daemon that printed them all and then ended still leaves
        // the loop normally.
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = exitCode(st);
            pid_ = -1;
            throw std::runtime_error("vantrod ended before it told its ports: " + log());
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("vantrod did not tell its ports: " + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (wait == Wait::Serving) {
        // Under the thread sanitizer a signal that comes before the loop runs can be lost.
        Client first(srcpPort_);
        first.readRaw();
    }
}

Daemon::~Daemon()
{
    // Comes before the HasFailure check, so a bad exit status also keeps the folder. A child the
    // test has already waited for is not checked again.
    if (pid_ > 0) {
        const int status = stop();
        EXPECT_EQ(status, 0) << "vantrod's exit; its standard error:\n" << log();
    }
    if (dir_.empty())
        return;
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "vantrod's files kept in %s\n", dir_.c_str());
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Daemon::log() const { return readFile(dir_ + "/stderr"); }
std::string Daemon::output() const { return readFile(dir_ + "/stdout"); }

bool Daemon::logHas(const std::string &text, std::chrono::milliseconds guard) const
{
    return waitUntil([&] { return log().find(text) != std::string::npos; }, guard);
}

std::vector<uint32_t> Daemon::words() const { return afterLineStart(allWords()); }

std::vector<uint32_t> Daemon::allWords() const { return commandWords(readTrace(tracePath())); }

std::vector<std::string> Daemon::sent() const { return afterLineStart(lineCommandsSoFar(tracePath())); }

std::vector<uint32_t> Daemon::waitWords(size_t n) const
{
    std::vector<uint32_t> w;
    // The predicate keeps its last reading in w. On a timeout the shorter list is returned, so
    // callers must check the size.
    waitUntil([&] { return (w = words()).size() >= n; }, kHangGuard);
    return w;
}

std::vector<std::string> Daemon::sentOnce(size_t n) const
{
    // The trace is read again for the result, which may hold more than n commands.
    waitUntil([&] { return sent().size() >= n; }, kHangGuard);
    return sent();
}

void Daemon::signal(int number)
{
    if (pid_ > 0)
        ::kill(pid_, number);
}

int Daemon::wait()
{
    // Once the child is reaped, further calls return the remembered status.
    if (pid_ <= 0)
        return status_;
    const Ended ended = waitForEnd(pid_);
    if (ended.killed)
        ADD_FAILURE() << "vantrod did not end; killed";
    pid_ = -1;
    status_ = exitCode(ended.status);
    return status_;
}

int Daemon::stop()
{
    signal(SIGTERM);
    return wait();
}

} // namespace vantro::test
