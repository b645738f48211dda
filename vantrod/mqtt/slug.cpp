/*
 * Builds the id in one pass over the bytes: letters and digits go out in lower case, anything else
 * only marks a gap.
 */
#include "mqtt/slug.h"

namespace vantrod::mqtt {

namespace {

// U+00C0..U+00FF without accents ("" for x and the division sign).
const char *const kLatin1[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "th", "y",
};

} // namespace

std::string slug(const std::string &text)
{
    std::string out;
    bool gap = false;
    const auto put = [&](const std::string &letters) {
        if (letters.empty()) {
            gap = true;
            return;
        }
        // A gap becomes _ only when a letter or digit follows and out has begun, so "--A, b" gives
        // "a_b".
        if (gap && !out.empty())
            out += '_';
        gap = false;
        out += letters;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
            put(std::string(1, static_cast<char>(ch)));
        } else if (ch >= 'A' && ch <= 'Z') {
            put(std::string(1, static_cast<char>(ch - 'A' + 'a')));
        } else if (ch == 0xC3 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            // The bytes C3 BC are U+00FC: 0xBC - 0x80 = 60, and entry 60 is "u".
            put(kLatin1[static_cast<unsigned char>(text[i + 1]) - 0x80]);
            ++i;
        } else {
            // Other multi-byte characters come here once per byte, which still makes one gap.
            put("");
        }
    }
    return out;
}

} // namespace vantrod::mqtt
