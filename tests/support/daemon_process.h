// Starting a daemon under test on the simulated layout, in a folder of its own.
#ifndef VANTRO_TEST_DAEMON_PROCESS_H
#define VANTRO_TEST_DAEMON_PROCESS_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace vantro::test {

// A new folder under /tmp named prefix-XXXXXX; throws when it cannot be made.
std::string makeTempFolder(const std::string &prefix);

// Forks and runs argv[0] with argv on the simulated layout (short stalls), its line
// trace and control socket at the paths given, standard output on outFd and standard
// error into the file errPath. device, when not "sim", is given as VANTRO_DEVICE
// instead. The child's pid; throws when fork fails.
pid_t spawnOnSim(std::vector<std::string> argv, int outFd, const std::string &errPath,
                 const std::string &tracePath, const std::string &controlPath,
                 const std::string &device = "sim");

} // namespace vantro::test

#endif
