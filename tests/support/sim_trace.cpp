#include "sim_trace.h"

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
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        uint64_t micros = 0;
        std::string direction, hex, rest;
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

std::vector<uint32_t> commandWords(const std::vector<TraceByte> &trace)
{
    std::vector<uint32_t> words;
    bool haveFirst = false;
    uint8_t first = 0;
    for (const TraceByte &b : trace) {
        if (!b.fromPc)
            continue;
        if (haveFirst) {
            words.push_back(static_cast<uint32_t>(first) << 8 | b.byte);
            haveFirst = false;
        } else if (b.byte == 0x20 || b.byte == 0x60 || b.byte == 0x61) {
            words.push_back(b.byte);
        } else if (b.byte < 0x80) {
            first = b.byte;
            haveFirst = true;
        }
    }
    return words;
}

} // namespace vantro::test
