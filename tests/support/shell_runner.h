// Runs the real vantroshell on the simulated layout, with its input on a pipe or on a
// pseudo-terminal, and collects what it writes.
#ifndef VANTRO_TEST_SHELL_RUNNER_H
#define VANTRO_TEST_SHELL_RUNNER_H

#include <hang_guard.h>
#include <sim_control.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vantro::test {

struct ShellResult {
    int status = -1;  // exit status, -1 when the guard had to kill it
    std::string out;
    std::string err;
};

class Shell {
public:
    // terminal: stdin and stdout on a pseudo-terminal that is the shell's controlling
    // terminal (so Ctrl+C sends SIGINT); stderr stays a pipe, unless errorOnTerminal puts
    // it on the terminal too (then out() holds both, as a person sees them).
    Shell(const std::string &program, const std::string &directory,
          const std::vector<std::string> &args, const std::vector<std::string> &environment,
          bool terminal, bool errorOnTerminal = false);
    ~Shell();
    Shell(const Shell &) = delete;
    Shell &operator=(const Shell &) = delete;

    void send(const std::string &text);
    void closeInput();
    std::string out() const;
    std::string err() const;
    // Wait (within the guard) until the stream holds `text` at or after `from`.
    bool waitOut(const std::string &text, size_t from = 0) const;
    bool waitErr(const std::string &text, size_t from = 0) const;
    // Waits for the shell to end (killing it at the guard) and returns what it wrote.
    // killed: the test killed it with SIGKILL, and that is how it must have ended.
    ShellResult finish(bool killed = false);
    pid_t pid() const { return pid_; }

private:
    void readLoop();

    pid_t pid_ = -1;
    int input_ = -1;   // pipe or pty master
    int output_ = -1;  // pipe, or the same pty master
    int error_ = -1;
    bool terminal_;
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::thread reader_;
    int status_ = -1;
};

// A fresh directory with the simulator's trace and control socket for one test.
class ShellTest : public ::testing::Test {
protected:
    ShellTest();
    ~ShellTest() override;

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    const std::string &program() const { return program_; }
    std::unique_ptr<Shell> start(const std::vector<std::string> &args, bool terminal = false,
                                 const std::vector<std::string> &environment = {},
                                 bool errorOnTerminal = false);
    // Pipes `input` in, closes it and waits for the end.
    ShellResult run(const std::vector<std::string> &args, const std::string &input,
                    const std::vector<std::string> &environment = {});
    // Command words the shell put on the line so far, after the line's start (afterLineStart).
    std::vector<uint32_t> words() const;
    // Everything, the line's start (and a reinit's) included.
    std::vector<uint32_t> allWords() const;
    SimControl &control() { return control_; }
    // Waits (within the hang guard) until the engine has polled more than twice, so that a
    // fault injected next meets a running pump.
    bool enginePolls();
    void writeFile(const std::string &name, const std::string &content) const;
    std::string readFile(const std::string &name) const;

private:
    std::string program_;
    std::string dir_;
    SimControl control_;
};

// The part of `text` after the first occurrence of `start` (up to `end` when given).
std::string between(const std::string &text, const std::string &start,
                    const std::string &end = {});

}  // namespace vantro::test

#endif
