/*
 * Turns a track plan drawn in characters into tiles and blocks, checked against the legend and the
 * layout file. readDiagram() runs three passes of a Reader: tiles() reads the drawing, blocks()
 * lays the second grid over those tiles, and allUsed() looks for legend entries that neither pass
 * touched. The first fault ends the reading with its place and a message, and the caller's diagram
 * is replaced only on success. The small functions on ways work out where tracks, turnouts and
 * signals open.
 */
#include "layout/diagram.h"

#include "layout/layout_file.h"

#include <algorithm>
#include <cstdio>

namespace vantrod {

namespace {

// Indexed by a Way's number, clockwise in eighths of a turn, so the order here must match the
// enum's.
constexpr const char *kWays[] = {"N", "NE", "E", "SE", "S", "SW", "W", "NW"};

Way turned(Way way, int eighths)
{
    // The added 8 keeps the remainder from going negative: one eighth left of N is (0 - 1 + 8) % 8
    // = 7, NW.
    return static_cast<Way>((static_cast<int>(way) + eighths + 8) % 8);
}

// The characters that need no legend.
bool builtIn(char ch, Diagram::Tile &tile)
{
    using K = Diagram::Kind;
    // These are tried before the legend, so a legend entry cannot give one of them another meaning
    // as a tile. For other characters the tile is left as it was.
    switch (ch) {
    case '-': tile.kind = K::Track; tile.ends = {Way::W, Way::E}; return true;
    case '|': tile.kind = K::Track; tile.ends = {Way::N, Way::S}; return true;
    case '/': tile.kind = K::Track; tile.ends = {Way::SW, Way::NE}; return true;
    case '\\': tile.kind = K::Track; tile.ends = {Way::NW, Way::SE}; return true;
    case '+': tile.kind = K::Crossing; tile.ends = {Way::W, Way::E, Way::N, Way::S}; return true;
    case '[': tile.kind = K::Buffer; tile.ends = {Way::E}; return true;
    case ']': tile.kind = K::Buffer; tile.ends = {Way::W}; return true;
    default: return false;
    }
}

std::string shown(char ch)
{
    // Unsigned, so that bytes from 0x80 up do not turn negative where char is signed. A tab has no
    // visible form and is shown as byte 0x09.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x21 && c < 0x7f)
        return std::string("'") + ch + "'";
    char hex[16];
    std::snprintf(hex, sizeof hex, "byte 0x%02x", c);
    return hex;
}

const char *kindName(LayoutFile::Kind kind)
{
    return kind == LayoutFile::Kind::Signal ? "signal" : "turnout";
}

// The inputs of one reading and what its passes share. used is filled by tiles() and blocks() for
// allUsed(); blockIndex gives a block's character its place in out.blocks. The legend and the file
// are only referred to and must outlive the reader.
struct Reader {
    const std::map<char, DiagramLegend> &legend;
    const LayoutFile &file;
    int modules;
    DiagramFault *fault;
    std::map<char, bool> used;
    std::map<char, int> blockIndex;

    // Returns false so that a check can report and leave in one statement. It writes through fault
    // without a test, so the pointer must not be null.
    bool fail(const DiagramPlace &at, std::string what)
    {
        *fault = DiagramFault{at, std::move(what)};
        return false;
    }

    // The element a turnout or signal tile names: in the file, of its kind.
    bool checkElement(char ch, const DiagramLegend &entry, const DiagramPlace &at)
    {
        // tiles() calls this for turnouts and signals alone, so what is not a signal is a turnout.
        const LayoutFile::Kind want =
            entry.kind == Diagram::Kind::Signal ? LayoutFile::Kind::Signal : LayoutFile::Kind::Turnout;
        const LayoutFile::Element *element = file.element(entry.element);
        const std::string tile = shown(ch) + " (" + kindName(want) + " " + std::to_string(entry.element) + ")";
        if (element == nullptr)
            return fail(at, tile + ": element " + std::to_string(entry.element) + " is not in the file");
        if (element->kind != want)
            return fail(at, tile + ": element " + std::to_string(entry.element) + " is a " +
                                kindName(element->kind) + ", not a " + kindName(want));
        return true;
    }

    bool checkBlock(char ch, const DiagramLegend &entry, const DiagramPlace &at)
    {
        for (int address : entry.contacts) {
            const std::string tile = "block " + shown(ch) + ": contact " + std::to_string(address);
            // Two modules carry addresses up to 32, so contact 33 is refused.
            if (address > modules * 16)
                return fail(at, tile + " is outside the " + std::to_string(modules) + " module" +
                                    (modules == 1 ? "" : "s") + " in use");
            if (file.contact(address) == nullptr)
                return fail(at, tile + " is not in the file");
        }
        return true;
    }

    bool tiles(const std::vector<DiagramRow> &rows, Diagram &out)
    {
        for (size_t r = 0; r < rows.size(); ++r) {
            const DiagramRow &row = rows[r];
            for (size_t c = 0; c < row.text.size(); ++c) {
                const char ch = row.text[c];
                if (ch == ' ')
                    continue;
                Diagram::Tile tile;
                tile.column = static_cast<int>(c);
                tile.row = static_cast<int>(r);
                if (!builtIn(ch, tile)) {
                    auto it = legend.find(ch);
                    if (it == legend.end())
                        return fail(row.places[c], "unknown tile " + shown(ch) + ": not in the legend");
                    const DiagramLegend &entry = it->second;
                    // Block characters belong to the second grid; here they would hide which track
                    // they cover.
                    if (entry.block)
                        return fail(row.places[c], shown(ch) + " is a block: it goes in blocks, over a track");
                    if ((entry.kind == Diagram::Kind::Turnout || entry.kind == Diagram::Kind::Signal) &&
                        !checkElement(ch, entry, row.places[c]))
                        return false;
                    // Only legend characters are marked, as the built-in ones have no entry for
                    // allUsed() to miss.
                    used[ch] = true;
                    tile.kind = entry.kind;
                    tile.ends = entry.ends;
                    tile.element = entry.element;
                    tile.left = entry.left;
                    tile.text = entry.text;
                }
                out.tiles.push_back(std::move(tile));
            }
            // Rows may differ in length; the longest sets the width, trailing spaces included.
            out.columns = std::max(out.columns, static_cast<int>(row.text.size()));
        }
        out.rows = static_cast<int>(rows.size());
        return true;
    }

    bool blocks(const std::vector<DiagramRow> &rows, Diagram &out)
    {
        // Needs the row count that tiles() set. Fewer rows are fine, but an extra one is refused
        // even if blank: for a diagram of 3 rows the fault points at rows[3].
        if (rows.size() > static_cast<size_t>(out.rows))
            return fail(rows[static_cast<size_t>(out.rows)].at,
                        "blocks has more rows than the diagram (" + std::to_string(out.rows) + ")");
        std::map<std::pair<int, int>, size_t> placed;  // (row, column) to its tile
        for (size_t i = 0; i < out.tiles.size(); ++i)
            placed.emplace(std::make_pair(out.tiles[i].row, out.tiles[i].column), i);
        for (size_t r = 0; r < rows.size(); ++r) {
            const DiagramRow &row = rows[r];
            for (size_t c = 0; c < row.text.size(); ++c) {
                const char ch = row.text[c];
                if (ch == ' ')
                    continue;
                auto it = legend.find(ch);
                if (it == legend.end() || !it->second.block)
                    return fail(row.places[c], "unknown block " + shown(ch) + ": not a block in the legend");
                auto at = placed.find({static_cast<int>(r), static_cast<int>(c)});
                // Stays valid for this step because out.tiles does not grow while blocks are laid.
                Diagram::Tile *tile = at == placed.end() ? nullptr : &out.tiles[at->second];
                if (tile == nullptr || tile->kind == Diagram::Kind::Label)
                    return fail(row.places[c], "block " + shown(ch) + " over no track");
                // The size before the push is the index the block will get: the first new
                // character gets 0, the second 1. For a character seen before, emplace changes
                // nothing and index holds its earlier number.
                auto [index, fresh] = blockIndex.emplace(ch, static_cast<int>(out.blocks.size()));
                if (fresh) {
                    // Checked once a block, at its first tile, which is also the place a fault
                    // names.
                    if (!checkBlock(ch, it->second, row.places[c]))
                        return false;
                    Diagram::Block block;
                    block.key = ch;
                    block.contacts = it->second.contacts;
                    block.name = it->second.text;
                    if (block.name.empty())  // its contacts' names
                        for (int address : block.contacts)
                            block.name += (block.name.empty() ? "" : ", ") + file.contact(address)->name;
                    out.blocks.push_back(std::move(block));
                }
                tile->block = index->second;
                used[ch] = true;
            }
        }
        return true;
    }

    bool allUsed()
    {
        // The first in the file that no tile uses.
        const DiagramLegend *first = nullptr;
        char key = 0;
        // The map runs in character order, not file order, so lines and then columns are compared
        // to name the earliest entry.
        for (const auto &[ch, entry] : legend)
            if (!used.count(ch) && (first == nullptr || entry.at.line < first->at.line ||
                                    (entry.at.line == first->at.line && entry.at.column < first->at.column))) {
                first = &entry;
                key = ch;
            }
        if (first == nullptr)
            return true;
        return fail(first->at, "legend " + shown(key) + " is used by no tile" +
                                   (first->block ? " (a block goes in blocks)" : ""));
    }
};

} // namespace

// Matches the exact capitals: "NE" gives 1, while "ne" returns false and leaves way alone.
bool parseWay(std::string_view text, Way &way)
{
    for (int i = 0; i < 8; ++i)
        if (text == kWays[i]) {
            way = static_cast<Way>(i);
            return true;
        }
    return false;
}

const char *wayName(Way way)
{
    return kWays[static_cast<int>(way)];
}

// The ends are the entry, the straight exit and the branch, in that order. Toward E (2) they are W
// (6), E (2) and SE (3), or NE (1) for the branch when left is set.
std::vector<Way> turnoutEnds(Way toward, bool left)
{
    return {turned(toward, 4), toward, turned(toward, left ? -1 : 1)};
}

// The end the signal points toward comes first, its opposite second.
std::vector<Way> signalEnds(Way toward)
{
    return {toward, turned(toward, 4)};
}

bool trackEnds(Way a, Way b)
{
    // The way round from a to b, brought into 0..7. W to NE is (1 - 6 + 8) % 8 = 3, a bend; N to
    // NE is 1, too sharp to be a track.
    const int apart = (static_cast<int>(b) - static_cast<int>(a) + 8) % 8;
    if (apart == 4)
        return true;
    // A bend joins an edge's middle to a corner three eighths round from it.
    return apart == 3 || apart == 5;
}

bool readDiagram(const std::vector<DiagramRow> &rows, const std::vector<DiagramRow> &blockRows,
                 const std::map<char, DiagramLegend> &legend, const LayoutFile &file, int modules, Diagram &out,
                 DiagramFault *fault)
{
    Reader reader{legend, file, modules, fault, {}, {}};
    Diagram diagram;
    // The order matters: blocks() needs the tiles and the row count, and allUsed() needs the marks
    // of both passes.
    if (!reader.tiles(rows, diagram) || !reader.blocks(blockRows, diagram) || !reader.allUsed())
        return false;
    // Built apart and moved at the end, so that a failed reading leaves out untouched.
    out = std::move(diagram);
    return true;
}

} // namespace vantrod
