// vantrod's layout file parser, fed any bytes as a file.
//
// Seeded with diagrams, good and bad, and keys, tables and arrays nested thousands deep
// (refused before toml++ recurses into them). A file taken must hold only what the
// daemon can use: values in range, ids and addresses each once, names non-empty, short
// and without control characters, diagram tiles naming what the file names. A file
// refused must say where and why in one line: "f:line:column: what".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "layout/layout_file.h"

namespace {

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void checkName(const std::string &name)
{
    require(!name.empty() && name.size() <= vantrod::LayoutFile::kMaxName);
    for (unsigned char ch : name)
        require(ch >= 0x20 && ch != 0x7f);
    // No C1 control, no bidirectional override or isolate.
    for (const char *banned : {"\xc2\x80", "\xc2\x85", "\xc2\x9f", "\xe2\x80\xaa", "\xe2\x80\xae", "\xe2\x81\xa6",
                               "\xe2\x81\xa9"})
        require(name.find(banned) == std::string::npos);
}

bool digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char ch : text)
        if (ch < '0' || ch > '9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    vantrod::LayoutFile file;
    std::string error;
    if (!vantrod::parseLayout(text, "f", 4, file, &error)) {
        // "f:<line>:<column>: <what>", one line.
        require(error.compare(0, 2, "f:") == 0);
        const size_t colon1 = error.find(':', 2);
        require(colon1 != std::string::npos && digits(std::string_view(error).substr(2, colon1 - 2)));
        const size_t colon2 = error.find(':', colon1 + 1);
        require(colon2 != std::string::npos &&
                digits(std::string_view(error).substr(colon1 + 1, colon2 - colon1 - 1)));
        require(error.size() > colon2 + 2 && error[colon2 + 1] == ' ');
        require(error.find('\n') == std::string::npos);
        require(file.trains.empty() && file.elements.empty() && file.contacts.empty() && !file.modules &&
                !file.diagram);
        return 0;
    }
    const int modules = file.modules.value_or(4);
    require(modules >= 0 && modules <= 16);
    std::set<int> seen;
    for (const auto &t : file.trains) {
        require(t.id >= 1 && t.id <= 80 && seen.insert(t.id).second);
        checkName(t.name);
        require(!t.steps || (*t.steps >= 1 && *t.steps <= vantrod::LayoutFile::kMaxSteps));
    }
    seen.clear();
    for (const auto &e : file.elements) {
        require(e.id >= 1 && e.id <= 255 && seen.insert(e.id).second);
        checkName(e.name);
        require(e.straight == 0 || e.straight == 1);
    }
    seen.clear();
    for (const auto &c : file.contacts) {
        require(c.address >= 1 && c.address <= modules * 16 && seen.insert(c.address).second);
        checkName(c.name);
        require(!c.activeMs || *c.activeMs <= vantrod::LayoutFile::kMaxDelayMs);
        require(!c.inactiveMs || *c.inactiveMs <= vantrod::LayoutFile::kMaxDelayMs);
    }
    if (file.diagram) {
        // Tiles inside the grid, each naming what the file names, of its kind; blocks
        // of named contacts.
        using vantrod::Diagram;
        const Diagram &d = *file.diagram;
        require(d.columns >= 0 && d.columns <= Diagram::kMaxColumns && d.rows >= 0 && d.rows <= Diagram::kMaxRows);
        for (const Diagram::Tile &t : d.tiles) {
            require(t.column >= 0 && t.column < d.columns && t.row >= 0 && t.row < d.rows);
            require(t.block >= -1 && t.block < static_cast<int>(d.blocks.size()));
            const size_t ends = t.kind == Diagram::Kind::Label    ? 0
                                : t.kind == Diagram::Kind::Buffer  ? 1
                                : t.kind == Diagram::Kind::Turnout ? 3
                                : t.kind == Diagram::Kind::Crossing ? 4
                                                                    : 2;
            require(t.ends.size() == ends);
            if (t.kind == Diagram::Kind::Label) {
                checkName(t.text);
                require(t.block == -1);
            }
            if (t.kind == Diagram::Kind::Turnout || t.kind == Diagram::Kind::Signal) {
                const auto *e = file.element(t.element);
                require(e != nullptr && (e->kind == vantrod::LayoutFile::Kind::Signal) ==
                                            (t.kind == Diagram::Kind::Signal));
            }
        }
        for (const Diagram::Block &b : d.blocks) {
            checkName(b.name);
            require(!b.contacts.empty() && b.contacts.size() <= 16);
            for (int address : b.contacts)
                require(address >= 1 && address <= modules * 16 && file.contact(address) != nullptr);
        }
    }
    return 0;
}
