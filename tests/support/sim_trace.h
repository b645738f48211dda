// Reading the simulator's line trace (VANTRO_SIM_TRACE).
#ifndef VANTRO_TEST_SIM_TRACE_H
#define VANTRO_TEST_SIM_TRACE_H

#include <cstdint>
#include <string>
#include <vector>

namespace vantro::test {

struct TraceByte {
    uint64_t micros;  // since the simulator started
    bool fromPc;      // TX: sent by the PC; RX: sent by the interface
    uint8_t byte;
};

// Every byte line of the trace file, in file order; `#` lines and blank lines are skipped.
// Throws std::runtime_error when the file cannot be opened or a line is malformed.
std::vector<TraceByte> readTrace(const std::string &path);

// The bytes the PC sent, in order.
std::vector<uint8_t> pcBytes(const std::vector<TraceByte> &trace);

// Command words sent by the PC (decodeWords over pcBytes: polls and their answers dropped).
std::vector<uint32_t> commandWords(const std::vector<TraceByte> &trace);

} // namespace vantro::test

#endif
