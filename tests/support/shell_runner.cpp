/*
 * Runs the shell program as a child process, on pipes or on a pseudo-terminal, and gathers what it
 * prints while a test feeds it input. A reader thread per shell appends to two texts under a
 * mutex, and the waiting methods look at copies of them until the wanted text appears or the guard
 * runs out. Finishing collects the exit status first and joins the reader next, so the result
 * holds the whole output. The test fixture adds a temporary folder in which the shell runs and
 * where its trace and control socket lie.
 */
#include "shell_runner.h"

#include "command_decoder.h"

#include <built_files.h>
#include <child_process.h>
#include <sim_trace.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantro::test {

namespace {

// Reads errno, so it must directly follow the call it judges.
void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// from lets a test skip output it has already seen: in "ok ok", a search for "ok" from 1 finds the
// second one. While the stream is still shorter than from, the answer is false.
bool hasText(const std::string &stream, const std::string &text, size_t from)
{
    return stream.size() >= from && stream.find(text, from) != std::string::npos;
}

}  // namespace

Shell::Shell(const std::string &program, const std::string &directory,
             const std::vector<std::string> &args, const std::vector<std::string> &environment,
             bool terminal, bool errorOnTerminal)
    : terminal_(terminal)
{
    Spawn how;
    how.args = args;
    how.unset = {"VANTRO_DEVICE"};
    how.environment = {"TERM=dumb"};
    how.environment.insert(how.environment.end(), environment.begin(), environment.end());
    how.directory = directory;

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    int master = -1, slave = -1;
    // Close-on-exec keeps the test's own ends out of the child. A child that inherited the writing
    // end of its own input would never see that input end.
    check(pipe2(err, O_CLOEXEC) == 0, "pipe");
    if (terminal) {
        winsize size{24, 80, 0, 0};
        check(openpty(&master, &slave, nullptr, nullptr, &size) == 0, "openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    } else {
        check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0, "pipe");
    }

    // Input sent after the shell has ended (it ends at once on -h) fails with EPIPE
    // instead of killing the test.
    static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;
    if (terminal) {
        how.terminal = how.in = how.out = slave;
    } else {
        how.in = in[0];
        how.out = out[1];
    }
    // With errors on the terminal, the pipe has no writer left after the close below: err() stays
    // empty and the text appears in out().
    how.err = terminal && errorOnTerminal ? slave : err[1];
    pid_ = spawnProgram(program, how);
    // The test's copies of the child's ends must go, or the reader would wait for an end of file
    // that cannot come.
    close(err[1]);
    error_ = err[0];
    if (terminal) {
        close(slave);
        input_ = output_ = master;
    } else {
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    reader_ = std::thread(&Shell::readLoop, this);
}

Shell::~Shell()
{
    // A status of -1 means not collected yet. finish() sets another value, so a pid already waited
    // for is never signalled here.
    if (pid_ > 0 && status_ == -1) {
        kill(pid_, SIGKILL);
        finish();
    }
    // Joined before the descriptors are closed, as the thread still polls them. On a terminal
    // input_ and output_ are one descriptor, which must be closed just once.
    if (reader_.joinable())
        reader_.join();
    if (input_ >= 0 && input_ != output_)
        close(input_);
    if (output_ >= 0)
        close(output_);
    if (error_ >= 0)
        close(error_);
}

void Shell::readLoop()
{
    pollfd fds[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // poll() skips negative descriptors, so a stream that has ended drops out while the
            // other is read on. A hang-up also sets revents, and reading goes on until what is
            // left has been taken.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // end of file, or EIO once the terminal's last user left
                --open;
            }
        }
    }
}

// write() may take only part of the text, so the rest is sent in further rounds.
void Shell::send(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(input_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the shell has gone; finish() tells
        done += static_cast<size_t>(n);
    }
}

void Shell::closeInput()
{
    // On a terminal the input descriptor also carries the output, so it stays open; on pipes
    // closing it gives the shell its end of file.
    if (!terminal_ && input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

std::string Shell::out() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Shell::err() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool Shell::waitOut(const std::string &text, size_t from) const
{
    return waitUntil([&] { return hasText(out(), text, from); }, kHangGuard);
}

bool Shell::waitErr(const std::string &text, size_t from) const
{
    return waitUntil([&] { return hasText(err(), text, from); }, kHangGuard);
}

ShellResult Shell::finish(bool killed)
{
    if (status_ == -1 && pid_ > 0) {
        int raw = 0;
        // With WNOHANG waitpid() returns 0 while the shell still runs, which keeps the wait
        // bounded by the guard.
        bool ended = waitUntil([&] { return waitpid(pid_, &raw, WNOHANG) == pid_; }, kHangGuard);
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &raw, 0);
            ADD_FAILURE() << "the shell did not end; killed";
        }
        if (killed && ended && !(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL))
            ADD_FAILURE() << "the shell was to die of SIGKILL, status " << raw;
        else if (!killed && ended && WIFSIGNALED(raw))
            ADD_FAILURE() << "the shell died of signal " << WTERMSIG(raw);
        // Exit code 3 is kept as 3; a death by signal or a hang becomes -2, which the result shows
        // as -1. As -2 differs from the initial -1, a second finish() skips the wait and returns
        // the same result.
        status_ = ended && WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
        pid_ = -1;
        if (reader_.joinable())
            reader_.join();
    }
    ShellResult result;
    result.status = status_ == -2 ? -1 : status_;
    result.out = out();
    result.err = err();
    return result;
}

// control_ starts with an empty path because its real one needs the folder, which is made in the
// body.
ShellTest::ShellTest() : program_(builtFile("vantroshell")), control_("")
{
    char pattern[] = "/tmp/vantroshell-test-XXXXXX";
    check(mkdtemp(pattern) != nullptr, "mkdtemp");
    dir_ = pattern;
    control_ = SimControl(path("control"));
}

ShellTest::~ShellTest()
{
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << dir_;
}

std::unique_ptr<Shell> ShellTest::start(const std::vector<std::string> &args, bool terminal,
                                        const std::vector<std::string> &environment,
                                        bool errorOnTerminal)
{
    std::vector<std::string> env{"VANTRO_SIM_TRACE=" + path("trace"),
                                 "VANTRO_SIM_CONTROL=" + path("control"),
                                 // a shell starved of CPU must not see line errors
                                 "VANTRO_SIM_MAX_STALL_MS=20"};
    if (const char *suppressions = std::getenv("VANTROSHELL_LSAN_SUPPRESSIONS"))
        env.push_back(std::string("LSAN_OPTIONS=suppressions=") + suppressions);
    env.insert(env.end(), environment.begin(), environment.end());
    return std::make_unique<Shell>(program_, dir_, args, env, terminal, errorOnTerminal);
}

ShellResult ShellTest::run(const std::vector<std::string> &args, const std::string &input,
                           const std::vector<std::string> &environment)
{
    // The whole input can be sent before any output is looked at: the reader thread keeps emptying
    // the output pipes, so a talkative shell does not block on them while it is being fed.
    auto shell = start(args, false, environment);
    shell->send(input);
    shell->closeInput();
    return shell->finish();
}

bool ShellTest::enginePolls()
{
    return waitUntil(
        [&] {
            // A line "polls 5" gives 5 and ends the wait; with 2 or fewer, or no such line, the
            // state is asked for again.
            for (const std::string &line : control_.command("state"))
                if (line.rfind("polls ", 0) == 0)
                    return std::stoul(line.substr(6)) > 2;
            return false;
        },
        kHangGuard);
}

std::vector<uint32_t> ShellTest::words() const
{
    return afterLineStart(allWords());
}

std::vector<uint32_t> ShellTest::allWords() const
{
    struct stat info;
    // Before the shell has created its trace, there are simply no words.
    if (stat(path("trace").c_str(), &info) != 0)
        return {};
    return commandWords(readTrace(path("trace")));
}

void ShellTest::writeFile(const std::string &name, const std::string &content) const
{
    std::ofstream file(path(name), std::ios::binary);
    file << content;
    // Catches a failed open as well, since writing to an unopened stream leaves it failed.
    if (!file)
        throw std::runtime_error("cannot write " + path(name));
}

std::string ShellTest::readFile(const std::string &name) const
{
    // A file that cannot be opened reads as empty text, without an error.
    std::ifstream file(path(name), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// From "a=1;b", start "a=" and end ";" give "1". An empty or missing end gives everything after
// start. A missing start gives "<a= not found>", so a failed comparison shows what was lacking.
std::string between(const std::string &text, const std::string &start, const std::string &end)
{
    size_t from = text.find(start);
    if (from == std::string::npos)
        return "<" + start + " not found>";
    from += start.size();
    if (end.empty())
        return text.substr(from);
    size_t to = text.find(end, from);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace vantro::test
