// The programs of this build that the tests start, found by name.
#ifndef VANTRO_TEST_BUILT_FILES_H
#define VANTRO_TEST_BUILT_FILES_H

#include <string>

namespace vantro::test {

// The path of a file this build made, by its file name ("vantrod", "vantrosim", "sim_host",
// ...): the table CMake writes for tests/support. Throws for a name not in it.
std::string builtFile(const std::string &name);

} // namespace vantro::test

#endif
