// The command grammar of the layout's central interface, read over the bytes the PC sent.
#ifndef VANTRO_TEST_COMMAND_DECODER_H
#define VANTRO_TEST_COMMAND_DECODER_H

#include <cstdint>
#include <string>
#include <vector>

namespace vantro::test {

// One command as it went out: one byte (0x20, 0x60, 0x61 at a command boundary) or two.
struct LineCommand {
    std::vector<uint8_t> bytes;

    // First byte << 8 | second byte; a one-byte command is its byte.
    uint32_t word() const;
    // Lower-case hex separated by spaces: "00 20", "20".
    std::string hex() const;
};

// The PC's bytes in order, polls included, read as the interface reads them
// (vantro::line::CommandFraming): at a command boundary 0x20, 0x60 and 0x61 are one-byte
// commands, a byte >= 0x80 is a poll (dropped), any other byte starts a two-byte command.
// A trailing half command is left out.
std::vector<LineCommand> decodeCommands(const std::vector<uint8_t> &pcBytes);
std::vector<uint32_t> decodeWords(const std::vector<uint8_t> &pcBytes);

} // namespace vantro::test

#endif
