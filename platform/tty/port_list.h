// The machine's serial ports, named where a line cannot be found.
#pragma once

#include <string>
#include <vector>

namespace vantro::tty {

// Serial ports of the machine by device node: the real UARTs and adapters sysfs shows, sorted.
std::vector<std::string> serialPortsFound();

} // namespace vantro::tty
