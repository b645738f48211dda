/*
 * Makes temporary folders and starts programs with their simulator settings in environment
 * variables. These are set after the fork, so the test's own environment stays as it was. The
 * caller gets the pid and has to reap the child.
 */
#include "daemon_process.h"

#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace vantro::test {

std::string makeTempFolder(const std::string &prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

pid_t spawnOnSim(std::vector<std::string> argv, int outFd, const std::string &errPath,
                 const std::string &tracePath, const std::string &controlPath,
                 const std::string &device)
{
    // execv needs a null-terminated array; its pointers refer to argv's strings, which the child
    // has as its own copy after the fork.
    std::vector<char *> raw;
    for (auto &a : argv)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outFd, 1);
        int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If the file cannot be opened, the child keeps the test's standard error.
        if (errFd >= 0)
            dup2(errFd, 2);
        setenv("VANTRO_DEVICE", device.c_str(), 1);
        setenv("VANTRO_SIM_TRACE", tracePath.c_str(), 1);
        setenv("VANTRO_SIM_CONTROL", controlPath.c_str(), 1);
        setenv("VANTRO_SIM_MAX_STALL_MS", "20", 1);
        execv(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

} // namespace vantro::test
