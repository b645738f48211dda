// Every program a test starts is started here, and waited for here.
#ifndef VANTRO_TEST_CHILD_PROCESS_H
#define VANTRO_TEST_CHILD_PROCESS_H

#include "hang_guard.h"

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vantro::test {

// How a child starts. Its standard input is /dev/null, its output and error the test's own,
// unless given; its environment is the test's own with these changes.
struct Spawn {
    std::vector<std::string> args;         // after the program's name
    std::vector<std::string> environment;  // NAME=value, each in place of the test's NAME
    std::vector<std::string> unset;        // names taken out of the test's environment
    int in = -1, out = -1, err = -1;       // descriptors for 0, 1 and 2
    std::string outFile, errFile;          // files made (or emptied) for 1 and 2 instead
    std::string directory;                 // the working folder, when given
    int terminal = -1;                     // becomes the controlling terminal of a new session
    bool buildMachine = false;             // the build machine's own program (a broker, openssl),
                                           // never under emulator()
};

// Starts program (a path, builtFile's) as a child with default signal dispositions and an
// empty signal mask; its pid. Throws when it cannot fork; a program that cannot be run
// ends with 127. In a cross build the program runs under emulator(), unless how.buildMachine.
pid_t spawnProgram(const std::string &program, const Spawn &how = {});

// The emulator (its program and options) that a cross build's programs run under, as CMake
// was given it (CMAKE_CROSSCOMPILING_EMULATOR); empty for the build machine's own programs.
const std::vector<std::string> &emulator();

// Death tests in the "threadsafe" style start the test program again; under an emulator they
// start it through emulator(). Call before such a test; nothing changes without an emulator.
void deathTestsThroughEmulator();

struct Ended {
    int status = 0;       // as waitpid gives it
    bool killed = false;  // it had not ended within the guard and was killed
};

// Waits for the child to end; at the guard it is killed with SIGKILL.
Ended waitForEnd(pid_t pid, std::chrono::milliseconds guard = kHangGuard);

// The exit status, or 128 + the number of the signal that ended it.
int exitCode(int status);

// A new folder under /tmp named prefix-XXXXXX; throws when it cannot be made.
std::string makeTempFolder(const std::string &prefix);

} // namespace vantro::test

#endif
