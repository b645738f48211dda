#include "command_decoder.h"

#include <cstdio>

namespace vantro::test {

uint32_t LineCommand::word() const
{
    uint32_t word = 0;
    for (uint8_t byte : bytes)
        word = word << 8 | byte;
    return word;
}

std::string LineCommand::hex() const
{
    std::string text;
    for (uint8_t byte : bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        if (!text.empty())
            text += ' ';
        text += digits;
    }
    return text;
}

std::vector<LineCommand> decodeCommands(const std::vector<uint8_t> &pcBytes)
{
    std::vector<LineCommand> commands;
    bool haveFirst = false;
    uint8_t first = 0;
    for (uint8_t byte : pcBytes) {
        if (haveFirst) {
            commands.push_back({{first, byte}});
            haveFirst = false;
        } else if (byte == 0x20 || byte == 0x60 || byte == 0x61) {
            commands.push_back({{byte}});
        } else if (byte < 0x80) {
            first = byte;
            haveFirst = true;
        }
    }
    return commands;
}

std::vector<uint32_t> decodeWords(const std::vector<uint8_t> &pcBytes)
{
    std::vector<uint32_t> words;
    for (const LineCommand &command : decodeCommands(pcBytes))
        words.push_back(command.word());
    return words;
}

} // namespace vantro::test
