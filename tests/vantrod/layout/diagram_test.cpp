// The layout file's [diagram]: good diagrams and the tiles they make, bad ones and the
// first fault at its tile.
#include "layout/layout_file.h"

#include <gtest/gtest.h>

using vantrod::Diagram;
using vantrod::LayoutFile;
using vantrod::parseLayout;
using vantrod::Way;

namespace {

// Lines 1-19: what the diagrams below name. A diagram's first row is on line 21.
const std::string kNamed = R"(modules = 2
[[element]]
id = 12
name = "yard entry"
kind = "turnout"
[[element]]
id = 20
name = "exit"
kind = "signal"
[[contact]]
address = 1
name = "loop a"
[[contact]]
address = 2
name = "loop b"
[[contact]]
address = 32
name = "siding"
# the diagram
[diagram]
)";

std::string withDiagram(const std::string &diagram)
{
    return kNamed + diagram;
}

} // namespace

TEST(Diagram, GoodDiagramsAndTheirTiles)
{
    // One LayoutFile serves all the parses of this test, so each successful parse must also
    // replace what the one before left in it.
    LayoutFile f;
    std::string error;
    // Rows may be basic strings, where a backslash tile is written as two characters, or literal
    // ones in single quotes. Rows may differ in length and a space makes no tile. A blocks row
    // lies over the diagram row of the same index: the Z in the third, after four spaces, covers
    // column 4 of row 2, and the empty second string keeps the rows in step.
    const std::string text = withDiagram(R"(rows = [
  "[-T-S-]  Q",
  " \\ | / +  ",
  'b-c-B',
]
blocks = [
  " AA A",
  "",
  "    Z",
]
legend.T = { turnout = 12, toward = "E", hand = "left" }
legend.S = { signal = 20, toward = "W" }
legend.Q = { label = "Station" }
legend.b = { track = ["W", "NE"] }
legend.c = { crossing = ["E", "NE"] }
legend.B = { buffer = "W" }
legend.A = { block = [1, 2] }
legend.Z = { block = [32], name = "the siding" }
)");
    ASSERT_TRUE(parseLayout(text, "f", 4, f, &error)) << error;
    ASSERT_TRUE(f.diagram);
    const Diagram &d = *f.diagram;
    // The widest row sets the width: "[-T-S-]  Q" has seven track tiles, two spaces and the label
    // at column 9, which makes 10.
    EXPECT_EQ(d.columns, 10);
    EXPECT_EQ(d.rows, 3);
    // 8 tiles in the first row, 4 in the second and 5 in the third.
    ASSERT_EQ(d.tiles.size(), 17u);
    // Finds a tile by its position. A missing one is recorded as a failure and the first tile is
    // returned, so that the reference stays valid; the size check above ensures there is one.
    auto at = [&](int column, int row) -> const Diagram::Tile & {
        for (const Diagram::Tile &t : d.tiles)
            if (t.column == column && t.row == row)
                return t;
        ADD_FAILURE() << "no tile at " << column << "," << row;
        return d.tiles[0];
    };
    // A bracket is a buffer with a single end, on the side where the track goes on: '[' opens to
    // the east.
    EXPECT_EQ(at(0, 0).kind, Diagram::Kind::Buffer);
    EXPECT_EQ(at(0, 0).ends, std::vector<Way>{Way::E});
    // A left turnout toward the east: common end west, straight east, branch north-east.
    EXPECT_EQ(at(2, 0).kind, Diagram::Kind::Turnout);
    EXPECT_EQ(at(2, 0).element, 12);
    EXPECT_EQ(at(2, 0).ends, (std::vector<Way>{Way::W, Way::E, Way::NE}));
    // block is an index into d.blocks, not a contact address: 0 is the entry for A, 1 the one for
    // Z.
    EXPECT_EQ(at(2, 0).block, 0);
    EXPECT_EQ(at(4, 0).kind, Diagram::Kind::Signal);
    EXPECT_EQ(at(4, 0).ends, (std::vector<Way>{Way::W, Way::E}));
    EXPECT_EQ(at(4, 0).block, 0);
    EXPECT_EQ(at(9, 0).kind, Diagram::Kind::Label);
    EXPECT_EQ(at(9, 0).text, "Station");
    // The doubled backslash in the file is one tile in column 1. The '+' checked next is therefore
    // in column 7; counting the escape as two would put it in 8.
    EXPECT_EQ(at(1, 1).ends, (std::vector<Way>{Way::NW, Way::SE}));
    EXPECT_EQ(at(7, 1).kind, Diagram::Kind::Crossing);
    // The legend gives one way for each of the two lines and the tile gets both ends of each: E
    // adds W, NE adds SW.
    EXPECT_EQ(at(2, 2).ends, (std::vector<Way>{Way::W, Way::E, Way::SW, Way::NE}));
    EXPECT_EQ(at(4, 2).ends, std::vector<Way>{Way::W});
    EXPECT_EQ(at(4, 2).block, 1);
    EXPECT_EQ(at(0, 2).ends, (std::vector<Way>{Way::W, Way::NE}));
    ASSERT_EQ(d.blocks.size(), 2u);
    EXPECT_EQ(d.blocks[0].key, 'A');
    EXPECT_EQ(d.blocks[0].name, "loop a, loop b");  // its contacts' names
    EXPECT_EQ(d.blocks[0].contacts, (std::vector<int>{1, 2}));
    // A name in the legend wins over the contact's own, which is "siding". Contact 32 is also the
    // last address that two modules allow.
    EXPECT_EQ(d.blocks[1].name, "the siding");

    // Every bend of 45 degrees, a right turnout, tables written out, no blocks.
    const std::string bends = withDiagram(R"(rows = ['abcdefghR']
[diagram.legend]
a = { track = ["W", "NE"] }
b = { track = ["W", "SE"] }
c = { track = ["E", "NW"] }
d = { track = ["E", "SW"] }
e = { track = ["N", "SE"] }
f = { track = ["N", "SW"] }
g = { track = ["S", "NE"] }
h = { track = ["S", "NW"] }
[diagram.legend.R]
turnout = 12
toward = "N"
hand = "right"
)");
    // The eight bends are checked only by being accepted. The ends of each lie three eighths of a
    // turn apart, as from W clockwise over NW and N to NE.
    ASSERT_TRUE(parseLayout(bends, "f", 4, f, &error)) << error;
    // The ends come as common, straight, branch. Toward the north with a right hand the branch
    // turns 45 degrees clockwise, from N to NE; the left turnout toward the east above also
    // reaches NE, turning the other way. R is the last character of the only row, hence the last
    // tile.
    EXPECT_EQ(f.diagram->tiles.back().ends, (std::vector<Way>{Way::S, Way::N, Way::NE}));
    // The two blocks of the diagram parsed before must be gone.
    EXPECT_TRUE(f.diagram->blocks.empty());

    // No diagram: none; an escape in a basic string is one tile.
    ASSERT_TRUE(parseLayout(kNamed.substr(0, kNamed.find("[diagram]")), "f", 4, f, &error)) << error;
    // f still held a diagram from the parse before; a file without one has to clear it.
    EXPECT_FALSE(f.diagram);
    ASSERT_TRUE(parseLayout(withDiagram("rows = [\"\\u002d\\\\\"]\n"), "f", 4, f, &error)) << error;
    // The row holds eight characters in the file, a six-character escape for '-' and a doubled
    // backslash, but makes two tiles.
    EXPECT_EQ(f.diagram->tiles.size(), 2u);
}

TEST(Diagram, BadDiagramsAtTheirTile)
{
    // The expected error is the full message with file name, line and column. A fault reported at
    // the wrong place fails the case just as a wrong text does.
    struct Case {
        std::string diagram;
        const char *error;
    };
    // Columns count from 1 in the file's text, not in tiles: in rows = ['--x'] the quote is at 9
    // and the x at 12, and an escape before a tile moves it by the escape's full length. Where the
    // fault is shown depends on its kind. A malformed legend entry is reported at the entry or its
    // value, a missing key at the opening brace, and an entry that does not fit the file's
    // elements or contacts at the tile that uses it. The file's modules = 2 holds over the 4
    // passed to parseLayout, so contact 33 is refused.
    const Case cases[] = {
        // the rows themselves
        {"rows = ['--x']\n", "f:21:12: unknown tile 'x': not in the legend"},
        {"rows = [\"\\\\\\\\x\"]\n", "f:21:14: unknown tile 'x': not in the legend"},  // two escapes before it
        {"rows = ['-', '  -\t']\n", "f:21:18: a row of rows must not hold tabs or control characters"},
        {"rows = ['-\xc3\xa9']\n", "f:21:11: a row of rows must hold ASCII characters only"},
        {"rows = ['''--''']\n", "f:21:9: a row of rows must be a string on one line ('...' or \"...\")"},
        {"rows = [7]\n", "f:21:9: a row of rows must be a string"},
        {"rows = '--'\n", "f:21:8: rows must be an array of strings, one a row"},
        {"rows = ['" + std::string(101, '-') + "']\n", "f:21:9: a row of rows is longer than 100 tiles"},
        {"blocks = []\n", "f:20:1: the diagram has no rows"},
        {"rows = []\nlegend.Z = { label = \"x\" }\nrowz = 1\n", "f:23:1: unknown key 'rowz' in diagram (did you mean 'rows'?)"},
        // the legend's own entries
        {"rows = ['T']\nlegend.T = { turnout = 12, toward = \"E\" }\n", "f:22:12: legend 'T' has no hand"},
        {"rows = ['T']\nlegend.T = { turnout = 12, toward = \"east\", hand = \"left\" }\n",
         "f:22:37: toward must be one of \"N\", \"NE\", \"E\", \"SE\", \"S\", \"SW\", \"W\", \"NW\""},
        {"rows = ['T']\nlegend.T = { turnout = 12, toward = \"E\", hand = \"up\" }\n",
         "f:22:49: hand must be \"left\" or \"right\""},
        {"rows = ['t']\nlegend.t = { track = [\"W\", \"N\"] }\n",
         "f:22:22: a track's ends must be opposite (a straight) or three eighths round apart (a 45 degree bend)"},
        {"rows = ['t']\nlegend.t = { track = [\"W\"] }\n", "f:22:22: a track must be an array of two ways, as [\"W\", \"E\"]"},
        {"rows = ['c']\nlegend.c = { crossing = [\"E\", \"W\"] }\n",
         "f:22:25: a crossing's two ways must be on two different lines"},
        {"rows = ['t']\nlegend.t = { track = [\"W\", \"E\"], signal = 20 }\n", "f:22:34: legend 't' has both track and signal"},
        {"rows = ['t']\nlegend.t = { name = \"x\" }\n",
         "f:22:12: legend 't' needs one of track, turnout, signal, crossing, buffer, label, block"},
        {"rows = ['S']\nlegend.S = { signal = 20, toward = \"E\", hand = \"left\" }\n",
         "f:22:41: unknown key 'hand' in legend 'S' (a signal): it takes signal and toward"},
        {"rows = ['-']\nlegend.ab = { label = \"x\" }\n", "f:22:8: a legend key must be one ASCII character, not 'ab'"},
        {"rows = ['-']\nlegend.\"-\" = { label = \"x\" }\n", "f:22:8: legend '-': the character is a tile of its own"},
        {"rows = ['L']\nlegend.L = { label = \"\" }\n", "f:22:22: a label must not be empty"},
        {"rows = ['-']\nblocks = ['A']\nlegend.A = { block = [1, 1] }\n", "f:23:26: contact 1 is twice in legend 'A'"},
        {"rows = ['-']\nblocks = ['A']\nlegend.A = { block = [] }\n",
         "f:23:22: a block must be an array of 1 to 16 contact addresses"},
        // against the file and the modules in use
        {"rows = ['-T']\nlegend.T = { turnout = 13, toward = \"E\", hand = \"left\" }\n",
         "f:21:11: 'T' (turnout 13): element 13 is not in the file"},
        {"rows = ['--T']\nlegend.T = { turnout = 20, toward = \"E\", hand = \"left\" }\n",
         "f:21:12: 'T' (turnout 20): element 20 is a signal, not a turnout"},
        {"rows = ['S']\nlegend.S = { signal = 12, toward = \"E\" }\n",
         "f:21:10: 'S' (signal 12): element 12 is a turnout, not a signal"},
        {"rows = ['---']\nblocks = ['  A']\nlegend.A = { block = [1, 3] }\n",
         "f:22:14: block 'A': contact 3 is not in the file"},
        {"rows = ['---']\nblocks = ['A']\nlegend.A = { block = [33] }\n",
         "f:22:12: block 'A': contact 33 is outside the 2 modules in use"},
        // blocks over the track
        {"rows = ['- -']\nblocks = ['AAA']\nlegend.A = { block = [1] }\n", "f:22:13: block 'A' over no track"},
        {"rows = ['-L']\nblocks = [' A']\nlegend.A = { block = [1] }\nlegend.L = { label = \"x\" }\n",
         "f:22:13: block 'A' over no track"},
        {"rows = ['-A']\nlegend.A = { block = [1] }\n", "f:21:11: 'A' is a block: it goes in blocks, over a track"},
        {"rows = ['-']\nblocks = ['T']\nlegend.T = { turnout = 12, toward = \"E\", hand = \"left\" }\n",
         "f:22:12: unknown block 'T': not a block in the legend"},
        {"rows = ['-']\nblocks = ['', 'A']\nlegend.A = { block = [1] }\n",
         "f:22:15: blocks has more rows than the diagram (1)"},
        // every entry used
        {"rows = ['-']\nlegend.Q = { label = \"x\" }\nlegend.A = { block = [1] }\n",
         "f:22:8: legend 'Q' is used by no tile"},
        {"rows = ['-']\nlegend.A = { block = [1] }\n", "f:22:8: legend 'A' is used by no tile (a block goes in blocks)"},
    };
    // A new LayoutFile and error string for each case, so no message can be left over from the
    // case before.
    for (const Case &c : cases) {
        LayoutFile f;
        std::string error;
        EXPECT_FALSE(parseLayout(withDiagram(c.diagram), "f", 4, f, &error)) << c.diagram;
        // Some cases hold more than one fault, such as two unused legend entries. The comparison
        // then also fixes which is reported: there Q, the earlier in the file.
        EXPECT_EQ(error, c.error) << c.diagram;
    }
    // A diagram that is no table, and one with more rows than it may have.
    LayoutFile f;
    std::string error;
    EXPECT_FALSE(parseLayout("diagram = 1\n", "f", 4, f, &error));
    EXPECT_EQ(error, "f:1:11: diagram must be a table ([diagram])");
    std::string tall = "[diagram]\nrows = [";
    // 51 rows, one over the limit. The comma after the last one is valid in a TOML array.
    for (int i = 0; i < 51; ++i)
        tall += "'-',";
    EXPECT_FALSE(parseLayout(tall + "]\n", "f", 4, f, &error));
    // Too many rows are reported at the array's opening bracket, column 8, not at the first row
    // over the limit.
    EXPECT_EQ(error, "f:2:8: rows has more than 50 rows");
}
