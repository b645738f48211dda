# cmake -DIN=<file> -DOUT=<source> -P embed.cmake: the file as panelPage()'s bytes.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from panel.html; do not edit.
#include \"panel_page.h\"

namespace vantrod::web {
namespace {
const char kPage[] = {
${bytes}
0};
} // namespace

std::string_view panelPage()
{
    return std::string_view(kPage, ${size});
}

} // namespace vantrod::web
")
file(RENAME "${OUT}.tmp" "${OUT}")
