// The layout's track diagram: a grid of tiles written as rows of characters, a legend
// that maps characters to tiles naming elements, contacts and texts, and a second grid
// that lays blocks over the track. Read from the layout file's [diagram]; drawn by the
// panel. The grid's reader is pure: rows and legend in, tiles or the first fault out.
#ifndef VANTROD_DIAGRAM_H
#define VANTROD_DIAGRAM_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantrod {

struct LayoutFile;

// The eight ways out of a tile, clockwise from north; the four odd ones leave at a corner.
enum class Way { N, NE, E, SE, S, SW, W, NW };
// "N", "NE", ... as the file writes them; false for anything else.
bool parseWay(std::string_view text, Way &way);
const char *wayName(Way way);

struct Diagram {
    static constexpr int kMaxColumns = 100;
    static constexpr int kMaxRows = 50;

    enum class Kind { Track, Turnout, Signal, Crossing, Buffer, Label };
    struct Tile {
        int column = 0, row = 0;         // from 0, the top left
        Kind kind = Kind::Track;
        // Track: its two ends. Turnout: the common end, the straight one, the branch.
        // Signal: the way it faces, and the one behind it. Crossing: two pairs of ends.
        // Buffer: the way its track leaves. Label: none.
        std::vector<Way> ends;
        int element = 0;                 // Turnout, Signal: the element's id
        bool left = false;               // Turnout: the branch leaves to the left
        std::string text;                // Label
        int block = -1;                  // index into blocks; -1: none
    };
    struct Block {
        char key = 0;                    // the legend's character
        std::string name;
        std::vector<int> contacts;       // addresses; lit while any is set
    };

    int columns = 0, rows = 0;
    std::vector<Tile> tiles;             // row by row, left to right
    std::vector<Block> blocks;           // in the order of their first tile
};

// Where a character of the file stands.
struct DiagramPlace {
    int line = 0, column = 0;
};

// One row as written: its characters (bytes of the decoded string) and the place of each.
struct DiagramRow {
    std::string text;
    std::vector<DiagramPlace> places;    // one per byte of text
    DiagramPlace at;                     // the string's own place
};

// A legend entry as the file gives it, its values checked on their own.
struct DiagramLegend {
    Diagram::Kind kind = Diagram::Kind::Track;
    bool block = false;                  // a block: kind unused
    std::vector<Way> ends;               // as Diagram::Tile, turnouts and signals resolved
    int element = 0;
    bool left = false;
    std::string text;                    // Label: the text; block: its name (may be empty)
    std::vector<int> contacts;           // block
    DiagramPlace at;                     // the key's place
};

struct DiagramFault {
    DiagramPlace at;
    std::string what;
};

// The ends of a turnout facing toward (its straight way), the branch 45 degrees to the
// left or right of it; of a signal facing toward.
std::vector<Way> turnoutEnds(Way toward, bool left);
std::vector<Way> signalEnds(Way toward);
// Whether two ends make a track: a straight (opposite ends) or a 45 degree bend.
bool trackEnds(Way a, Way b);

// Builds the diagram from its rows, its block rows and the legend, checked against the
// file's elements and contacts and the modules in use. False with *fault at the first
// bad tile (row by row), then at the first legend entry no tile uses.
bool readDiagram(const std::vector<DiagramRow> &rows, const std::vector<DiagramRow> &blockRows,
                 const std::map<char, DiagramLegend> &legend, const LayoutFile &file, int modules, Diagram &out,
                 DiagramFault *fault);

} // namespace vantrod

#endif
