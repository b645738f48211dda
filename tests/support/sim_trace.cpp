/*
 * Turns the simulator's trace file into bytes and then into command words. readTrace() parses the
 * text, pcBytes() keeps the TX side and commandWords() passes that to decodeWords(). Each
 * readTrace() call starts again at the top of the file and keeps no state, so a test can call it
 * repeatedly while the trace grows.
 */
#include "sim_trace.h"

#include "command_decoder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantro::test {

std::vector<TraceByte> readTrace(const std::string &path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open trace " + path);
    std::vector<TraceByte> bytes;
    std::string line;
    unsigned lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        // A last line without its newline is still being written by the simulator: the
        // trace read so far ends before it.
        if (in.eof())
            break;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        uint64_t micros = 0;
        std::string direction, hex, rest;
        // Exactly three fields pass: "1200 TX 0a" is accepted, while a fourth field, "0A" in
        // capitals or a single digit is malformed. Two checked hex digits also mean that the
        // stoul() below cannot throw or exceed a byte.
        if (!(fields >> micros >> direction >> hex) || (fields >> rest) ||
            (direction != "TX" && direction != "RX") || hex.size() != 2 ||
            hex.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw std::runtime_error(path + ":" + std::to_string(lineNumber) +
                                     ": malformed trace line: " + line);
        bytes.push_back({micros, direction == "TX",
                         static_cast<uint8_t>(std::stoul(hex, nullptr, 16))});
    }
    return bytes;
}

std::vector<uint8_t> pcBytes(const std::vector<TraceByte> &trace)
{
    std::vector<uint8_t> bytes;
    for (const TraceByte &b : trace) {
        if (b.fromPc)
            bytes.push_back(b.byte);
    }
    return bytes;
}

std::vector<uint32_t> commandWords(const std::vector<TraceByte> &trace)
{
    return decodeWords(pcBytes(trace));
}

} // namespace vantro::test
