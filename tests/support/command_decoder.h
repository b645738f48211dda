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

// Words as text, for messages: "20 0507 2184" (one-byte words as two digits).
std::string wordsText(const std::vector<uint32_t> &words);

// What an engine sent after its line's start: everything after the first solenoid-off (the
// start probes with polls, which decode to nothing, or completes a half word the interface
// held, then sends a solenoid-off before any client command). Empty until it went out.
std::vector<uint32_t> afterLineStart(const std::vector<uint32_t> &words);
std::vector<std::string> afterLineStart(const std::vector<std::string> &commands);

} // namespace vantro::test

#endif
