// Compiles only where the whitespace predicate toml++'s parser calls is sound: for every code
// point its answer, worked out at compile time, is the one from the list of horizontal
// whitespace toml++ means (Unicode's spaces, U+180E, U+200B, U+2060, U+FEFF). Toml++ 3.3 and
// 3.4 reach an unreachable point for U+00A1-U+0499, U+2C5E-U+3057 (but U+3000) and
// U+FB26-U+FEFE, which a constant evaluation refuses.
//
// With VANTRO_TOML_CHECK_LIBRARY: the library's own predicate (the build's question whether
// it needs the mend); without: the parser's, through vantro_toml.h.
#ifdef VANTRO_TOML_CHECK_LIBRARY
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>
#else
#include "vantro_toml.h"
#endif

namespace {

constexpr bool horizontalWhitespace(char32_t c)
{
    return c == U'\t' || c == U' ' || c == U'\u00A0' || c == U'\u1680' || c == U'\u180E' ||
           (c >= U'\u2000' && c <= U'\u200B') || c == U'\u202F' || c == U'\u205F' ||
           c == U'\u2060' || c == U'\u3000' || c == U'\uFEFF';
}

// One constant evaluation per block, each well within the compilers' step limits.
constexpr char32_t kBlock = 0x2000;

template <char32_t First>
constexpr bool blockAgrees()
{
    for (char32_t c = First; c < First + kBlock; ++c) {
        if (toml::impl::is_horizontal_whitespace(c) != horizontalWhitespace(c))
            return false;
    }
    return true;
}

#define VANTRO_BLOCK_AGREES(first) \
    static_assert(blockAgrees<first>(), "toml++ answers wrongly whether a character is whitespace")

VANTRO_BLOCK_AGREES(0x0000);
VANTRO_BLOCK_AGREES(0x2000);
VANTRO_BLOCK_AGREES(0x4000);
VANTRO_BLOCK_AGREES(0x6000);
VANTRO_BLOCK_AGREES(0x8000);
VANTRO_BLOCK_AGREES(0xA000);
VANTRO_BLOCK_AGREES(0xC000);
VANTRO_BLOCK_AGREES(0xE000);
// Beyond the Basic Multilingual Plane: the first block of each plane in use.
VANTRO_BLOCK_AGREES(0x10000);
VANTRO_BLOCK_AGREES(0x20000);
VANTRO_BLOCK_AGREES(0x30000);
VANTRO_BLOCK_AGREES(0xE0000);
VANTRO_BLOCK_AGREES(0xF0000);
VANTRO_BLOCK_AGREES(0x100000);

} // namespace

int main()
{
    return 0;
}
