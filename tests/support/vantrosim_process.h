// vantrosim as a child process of a test, and small file helpers.
#ifndef VANTRO_TEST_VANTROSIM_PROCESS_H
#define VANTRO_TEST_VANTROSIM_PROCESS_H

#include "built_files.h"
#include "child_process.h"
#include "hang_guard.h"
#include "sim_control.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace vantro::test {

using namespace std::chrono_literals;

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

inline std::string tempDir() { return makeTempFolder("vantrosim-test"); }

// vantrosim with the given arguments; its standard output and error go to files in dir.
// Killed at the end of its scope if it still runs.
class Vantrosim {
public:
    Vantrosim(const std::string &dir, std::vector<std::string> args) : out_(dir + "/out"), err_(dir + "/err")
    {
        Spawn how;
        how.args = std::move(args);
        how.outFile = out_;
        how.errFile = err_;
        pid_ = spawnProgram(builtFile("vantrosim"), how);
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
    // The wait status; SIGKILL at the hang guard.
    int wait()
    {
        const int status = waitForEnd(pid_).status;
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
