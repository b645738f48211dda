// vantrosim as a child process of a test, and small file helpers.
#ifndef VANTRO_TEST_VANTROSIM_PROCESS_H
#define VANTRO_TEST_VANTROSIM_PROCESS_H

#include "sim_control.h"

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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vantro::test {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 10s;  // hang guard only
// A byte's line time at 2400 baud (11 bits) plus the interface's processing time, with room.
inline constexpr auto kByteGap = 5500us;

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::string tempDir()
{
    char pattern[] = "/tmp/vantrosim-test-XXXXXX";
    const char *dir = ::mkdtemp(pattern);
    if (dir == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return dir;
}

// vantrosim (from SIM_PROGRAMS) with the given arguments; its standard output and error go
// to files in dir. Killed at the end of its scope if it still runs.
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
        // The far end times every byte by the clock as it reads it: a build running beside the
        // tests must not make it read late, as real hardware never does. Only root may raise it;
        // elsewhere it keeps the test's own priority.
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), kFarEndNice);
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
    static constexpr int kFarEndNice = -10;
    pid_t pid_ = -1;
    std::string out_, err_;
};

} // namespace vantro::test

#endif
