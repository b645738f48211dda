/*
 * Starts a test's child programs with fork and execve and collects their end with waitpid.
 * spawnProgram makes the argument and environment arrays and opens the files in the parent, which
 * leaves the child only system calls between fork and exec. The pid it returns goes to waitForEnd,
 * which reaps the child, and exitCode turns the raw status into one number. Failures before or at
 * the fork are thrown; those in the child show only as exit 126 or 127.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vantro::test {

namespace {

std::string nameOf(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// An inherited entry goes when its name is unset or set anew, and the new entries are appended
// last. With A=0 inherited and A=1 given, the child sees A=1 alone, not two entries for A.
std::vector<std::string> childEnvironment(const Spawn &how)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = nameOf(entry);
        bool dropped = false;
        for (const std::string &u : how.unset)
            dropped = dropped || u == name;
        for (const std::string &set : how.environment)
            dropped = dropped || nameOf(set) == name;
        if (!dropped)
            env.push_back(entry);
    }
    env.insert(env.end(), how.environment.begin(), how.environment.end());
    return env;
}

int openForChild(const std::string &path, int flags)
{
    // O_CLOEXEC keeps this descriptor out of programs started at the same time by other threads.
    // The copies dup2 makes on 0, 1 or 2 do not carry the flag, so they survive the exec.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

} // namespace

pid_t spawnProgram(const std::string &program, const Spawn &how)
{
    // The child only calls what is safe between fork and exec: everything is made here.
    std::vector<std::string> args{program};
    args.insert(args.end(), how.args.begin(), how.args.end());
    std::vector<std::string> env = childEnvironment(how);
    // These arrays point into the strings of args and env, so neither vector may change from here
    // until execve.
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<int> opened;
    auto closeOpened = [&] {
        for (int fd : opened)
            ::close(fd);
    };
    int fds[3] = {how.in, how.out, how.err};
    try {
        if (fds[0] < 0)
            opened.push_back(fds[0] = openForChild("/dev/null", O_RDONLY));
        if (!how.outFile.empty())
            opened.push_back(fds[1] = openForChild(how.outFile, O_WRONLY | O_CREAT | O_TRUNC));
        if (!how.errFile.empty())
            opened.push_back(fds[2] = openForChild(how.errFile, O_WRONLY | O_CREAT | O_TRUNC));
    } catch (...) {
        closeOpened();
        throw;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        closeOpened();
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        // Blocked and ignored signals survive execve, so a mask or SIG_IGN set in the test would
        // otherwise reach the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            ::signal(sig, SIG_DFL);
        // setsid comes first because only a session leader can take a controlling terminal.
        if (how.terminal >= 0) {
            ::setsid();
            ::ioctl(how.terminal, TIOCSCTTY, 0);
        }
        for (int target = 0; target < 3; ++target)
            if (fds[target] >= 0 && ::dup2(fds[target], target) < 0)
                _exit(126);
        if (!how.directory.empty() && ::chdir(how.directory.c_str()) != 0)
            _exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test.
        _exit(127);
    }
    closeOpened();
    return pid;
}

Ended waitForEnd(pid_t pid, std::chrono::milliseconds guard)
{
    Ended ended;
    const auto deadline = std::chrono::steady_clock::now() + guard;
    for (;;) {
        // WNOHANG gives 0 while the child runs. Asking before the deadline check means that a
        // child already gone is reported as ended even with a guard of 0.
        const pid_t r = ::waitpid(pid, &ended.status, WNOHANG);
        if (r == pid)
            return ended;
        if (r < 0 && errno != EINTR)
            throw std::runtime_error("waitpid " + std::to_string(pid) + ": " + std::strerror(errno));
        // The second waitpid blocks until the kill has taken effect, so no zombie stays behind.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ended.status, 0);
            ended.killed = true;
            return ended;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int exitCode(int status)
{
    // Exit status 3 gives 3, SIGTERM (15) gives 143, and a status that is neither an exit nor a
    // signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string makeTempFolder(const std::string &prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

} // namespace vantro::test
