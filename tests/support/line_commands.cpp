#include "line_commands.h"

#include <cstdio>
#include <stdexcept>

namespace vantro::test {

namespace {
std::string hex(uint8_t byte)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02x", byte);
    return text;
}
}

std::vector<std::string> lineCommands(const std::vector<TraceByte> &trace)
{
    std::vector<std::string> commands;
    std::string pending;
    for (const TraceByte &entry : trace) {
        if (!entry.fromPc)
            continue;
        uint8_t b = entry.byte;
        if (!pending.empty()) {
            commands.push_back(pending + " " + hex(b));
            pending.clear();
        } else if (b == 0x20 || b == 0x60 || b == 0x61) {
            commands.push_back(hex(b));
        } else if (b < 0x80) {
            pending = hex(b);
        }
    }
    return commands;
}

std::vector<std::string> lineCommandsSoFar(const std::string &tracePath)
{
    try {
        return lineCommands(readTrace(tracePath));
    } catch (const std::runtime_error &) {
        return {};
    }
}

}
