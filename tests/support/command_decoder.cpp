/*
 * Turns the bytes a PC sent into commands, then into numbers or text that tests can compare. Bytes
 * pass one at a time through a single CommandFraming, whose state carries a half command over to
 * the next byte. The afterLineStart forms then cut off everything up to and including the first
 * solenoid-off.
 */
#include "command_decoder.h"

#include <cstdio>

#include "vantro_handshake.h"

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
    using Kind = vantro::line::Decoded::Kind;
    std::vector<LineCommand> commands;
    vantro::line::CommandFraming framing;
    for (uint8_t byte : pcBytes) {
        const vantro::line::Decoded decoded = framing.feed(byte);
        // A word is complete on its second byte, so byte is its low half and only the high half is
        // taken from decoded.word: 05 then 07 gives {05, 07}.
        if (decoded.kind == Kind::Word)
            commands.push_back({{static_cast<uint8_t>(decoded.word >> 8), byte}});
        else if (decoded.kind == Kind::OneByte)
            commands.push_back({{byte}});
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

std::string wordsText(const std::vector<uint32_t> &words)
{
    std::string text;
    for (uint32_t w : words) {
        char digits[12];
        // The width follows the value: 0x0507 prints as 0507, 0x20 as 20.
        std::snprintf(digits, sizeof digits, w > 0xFF ? "%04x" : "%02x", w);
        if (!text.empty())
            text += ' ';
        text += digits;
    }
    return text;
}

namespace {
template <typename List, typename Value>
List after(const List &list, const Value &solenoidOff)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == solenoidOff)
            return List(it + 1, list.end());
    return {};
}
} // namespace

std::vector<uint32_t> afterLineStart(const std::vector<uint32_t> &words)
{
    return after(words, uint32_t{0x20});
}

// Compares hex text, so a two-byte "00 20" does not match here, though its word() is also 0x20.
std::vector<std::string> afterLineStart(const std::vector<std::string> &commands)
{
    return after(commands, std::string("20"));
}

} // namespace vantro::test
