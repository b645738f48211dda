#pragma once
// The commands the PC sent, as the bytes that went out on the line.

#include "sim_trace.h"

#include <string>
#include <vector>

namespace vantro::test {
// One entry per command sent by the PC, its bytes as lower-case hex separated
// by spaces ("00 20", "20"); polls are dropped (decodeCommands).
std::vector<std::string> lineCommands(const std::vector<TraceByte> &trace);
// The same for the trace file while it is being written: empty while it
// cannot be read yet or ends in a line still being written.
std::vector<std::string> lineCommandsSoFar(const std::string &tracePath);
}
