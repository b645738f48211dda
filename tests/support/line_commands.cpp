/*
 * Turns a recorded trace into hex text, one string for each command decoded from the PC's bytes;
 * the variant for a file answers a runtime_error with an empty list.
 */
#include "line_commands.h"

#include "command_decoder.h"

#include <cstdio>
#include <stdexcept>

namespace vantro::test {

std::vector<std::string> lineCommands(const std::vector<TraceByte> &trace)
{
    std::vector<std::string> commands;
    for (const LineCommand &command : decodeCommands(pcBytes(trace)))
        commands.push_back(command.hex());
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
