// The layout file's parser: good files and what they hold, bad files and the first fault
// with its place.
#include "layout/layout_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using vantrod::LayoutFile;
using vantrod::parseLayout;

namespace {

// FullFile and Summary both parse this text, so a table added or removed here moves the expected
// counts in both. It holds one train with steps and one without, one element of each kind, and a
// contact written in each of the two address forms. The signal leaves out its green position and
// the second contact its times, which lets the test see what a missing key becomes.
const char *const kFull = R"(# the club's layout
modules = 2

[[train]]
id = 1
name = "Express"
steps = 28

[[train]]
id = 3
name = "Shunter"

[[element]]
id = 12
name = "yard entry"
kind = "turnout"
straight = 1

[[element]]
id = 13
name = "platform 2 exit"
kind = "signal"

[[contact]]
address = 29
name = "platform 2 block"
active_ms = 50
inactive_ms = 200

[[contact]]
module = 0
contact = 3
name = "yard throat"
)";

} // namespace

// Walks through the parsed records field by field, in the order the tables stand in kFull. Values
// that were written are compared with the text, and keys that were left out are checked for what
// stands in their place.
TEST(LayoutFile, FullFile)
{
    LayoutFile f;
    std::string error;
    // The 4 is the caller's module count, and the file's own modules = 2 counts over it, as the
    // next check shows. Address 29 still fits, since two modules of 16 contacts reach 32. It is an
    // ASSERT because the lines below index into the vectors.
    ASSERT_TRUE(parseLayout(kFull, "layout.toml", 4, f, &error)) << error;
    EXPECT_EQ(f.modules, 2);
    ASSERT_EQ(f.trains.size(), 2u);
    EXPECT_EQ(f.trains[0].name, "Express");
    EXPECT_EQ(f.trains[0].steps, 28);
    EXPECT_EQ(f.trains[1].id, 3);
    // Steps that were not written must stay unset and not turn into a number, so that a caller can
    // tell "not given" from a real setting.
    EXPECT_FALSE(f.trains[1].steps);
    ASSERT_EQ(f.elements.size(), 2u);
    EXPECT_EQ(f.elements[0].kind, LayoutFile::Kind::Turnout);
    // For a turnout this field holds the position that means straight, here 1 as the file says.
    EXPECT_EQ(f.elements[0].straight, 1);
    EXPECT_EQ(f.elements[1].kind, LayoutFile::Kind::Signal);
    // A signal uses the same field for its green position. Element 13 has no green key, so 0 is
    // the default being checked.
    EXPECT_EQ(f.elements[1].straight, 0);
    ASSERT_EQ(f.contacts.size(), 2u);
    EXPECT_EQ(f.contacts[0].address, 29);
    EXPECT_EQ(f.contacts[0].activeMs, 50u);
    EXPECT_EQ(f.contacts[0].inactiveMs, 200u);
    // This contact was given as module 0, contact 3. Modules count from 0 and contacts from 1, so
    // the address is 0 * 16 + 3 = 3. By the same sum, address 29 in the other table would be
    // module 1, contact 13.
    EXPECT_EQ(f.contacts[1].address, 3);
    // Unset is not the same as 0 here: active_ms = 0 is a legal value, and GoodFiles has a row
    // that uses it.
    EXPECT_FALSE(f.contacts[1].activeMs);
    // The lookups go by id or address and not by position: element 13 is the second in its vector,
    // contact 29 the first.
    EXPECT_EQ(f.element(13)->name, "platform 2 exit");
    EXPECT_EQ(f.contact(29)->name, "platform 2 block");
    // Ids may have gaps. The file names trains 1 and 3, so asking for 2 gives null and not a
    // neighbour.
    EXPECT_EQ(f.train(2), nullptr);
}

// These rows only have to be accepted with the right number of records. Many sit right on a limit,
// so a bound moved by one shows up here, while its other side is held by BadFiles.
TEST(LayoutFile, GoodFiles)
{
    struct Case {
        const char *text;
        size_t trains, elements, contacts;
    };
    // Upper limits met exactly: train 80, element 255, address 64 = 4 * 16, contact 16 and 60000
    // ms. Id 1 and the name "a" may be shared by a train and an element, as ids are unique within
    // one kind. Some literals are split, as in "\xc3\xb6" "fe", because a C++ hex escape takes
    // every hex digit that follows and would swallow the f and the e. In the triple-quoted rows
    // the string ends in four quotes: the first belongs to the name and the last three close it.
    const Case cases[] = {
        {"", 0, 0, 0},
        {"# nothing but a comment\n", 0, 0, 0},
        {"modules = 1\n", 0, 0, 0},
        {"train = [{id = 80, name = \"Last\"}]\n", 1, 0, 0},
        {"[[element]]\nid = 255\nname = \"far\"\nkind = \"signal\"\ngreen = 1\n", 0, 1, 0},
        {"[[contact]]\naddress = 64\nname = \"end of module 3\"\n", 0, 0, 1},  // 4 modules by default
        {"[[contact]]\nmodule = 3\ncontact = 16\nname = \"Gleis 4 \xc3\xbc\"\n", 0, 0, 1},
        {"[[contact]]\naddress = 1\nname = \"x\"\nactive_ms = 0\ninactive_ms = 60000\n", 0, 0, 1},
        {"[[train]]\nid = 1\nname = \"a\"\n[[element]]\nid = 1\nname = \"a\"\nkind = \"turnout\"\n", 1, 1, 0},
        // beyond ASCII in comments and every kind of string
        {"# Bahnh\xc3\xb6" "fe\n[[train]] # \xd0\x8f\nid = 1\nname = 'Gl\xc3\xbc" "ck \"x\"'\n", 1, 0, 0},
        {"[[train]]\nid = 1\nname = \"\"\"Z\xc3\xbcge \"\" \\\"\"\"\"\"\n", 1, 0, 0},
        {"[[train]]\nid = 1\nname = '''\xc3\xbc''''\n", 1, 0, 0},
        // a backslash ending a line, with ASCII after it; then one right before the end
        {"[[train]]\nid = 1\nname = \"\"\"\xc3\xbc \\\n   x\\\n\"\"\"\n", 1, 0, 0},
    };
    for (const Case &c : cases) {
        LayoutFile f;
        std::string error;
        // EXPECT lets the remaining rows run after one fails, and the printed text tells which row
        // it was.
        EXPECT_TRUE(parseLayout(c.text, "f", 4, f, &error)) << c.text << "\n" << error;
        EXPECT_EQ(f.trains.size(), c.trains) << c.text;
        EXPECT_EQ(f.elements.size(), c.elements) << c.text;
        EXPECT_EQ(f.contacts.size(), c.contacts) << c.text;
    }
}

// Each text must be refused with exactly the expected message, so the wording, the line and the
// column are all fixed by this table. A change to any message in the parser needs its rows here
// changed too.
TEST(LayoutFile, BadFiles)
{
    struct Case {
        const char *text;
        const char *error;
    };
    // Places are line:column, both counted from 1. A wrong value is reported where the value
    // starts: in "modules = 0" the 0 is at column 11. An unknown key is reported at the key, so
    // "[[trains]]" gives column 3, behind the two brackets. A missing key has no place of its own
    // and is reported at its table's header. The depth rows stop at the 33rd level: in "a.b.c"
    // style that part starts at column 2 * 33 - 1 = 65. For arrays the key counts as one level and
    // each bracket as another, so the 32nd bracket, at column 5 + 31 = 36, is the one refused.
    const Case cases[] = {
        // TOML itself
        {"modules = \n", "f:1:11: bad key-value pair: expected value, saw '\\n'"},
        // beyond ASCII where TOML has none: toml++ asks whether they are whitespace
        {"[[element\xd0\x8f\nid = 7\n", "f:1:10: bad table header: expected ']', saw '\xd0\x8f'"},
        {"[[train]]\xc3\xbc\n", "f:1:10: bad table header: expected a comment or whitespace, saw '\xc3\xbc'"},
        {"a = 66{\"\"\"\xde\x9d\n", "f:1:7: bad decimal integer: expected digit, saw '{'"},
        {"\"cl\xc3\xa9\" = 1\n", "f:1:1: unknown key 'cl\xc3\xa9'"},
        // what the error quotes stays on one line
        {"[[element]]\nid =n\n", "f:2:6: bad floating-point: expected 'nan', saw 'n\\n'"},
        {"\"a\\nb\\u0007\" = 1\n", "f:1:1: unknown key 'a\\nb\\x07'"},
        {"modules = 2\nmodules = 3\n", "f:2:11: bad key-value pair: cannot redefine existing integer 'modules'"},
        // unknown keys, the first in the file
        // with the nearest known key where one is near enough
        {"modules = 2\nmodule = 3\n", "f:2:1: unknown key 'module' (did you mean 'modules'?)"},
        {"[[trains]]\nid = 1\n", "f:1:3: unknown key 'trains' (did you mean 'train'?)"},
        {"[[train]]\nid = 1\nnmae = \"x\"\n", "f:3:1: unknown key 'nmae' in train (did you mean 'name'?)"},
        {"[[train]]\nid = 1\nspeed = 3\n", "f:3:1: unknown key 'speed' in train"},
        {"[[contact]]\naddress = 1\nname = \"x\"\nactive = 5\n",
         "f:4:1: unknown key 'active' in contact (did you mean 'active_ms'?)"},
        {"[[element]]\nid = 1\nstraigth = 1\n", "f:3:1: unknown key 'straigth' in element (did you mean 'straight'?)"},
        {"[[contact]]\nadress = 1\n", "f:2:1: unknown key 'adress' in contact (did you mean 'address'?)"},
        {"[[train]]\nx = 1\n", "f:2:1: unknown key 'x' in train"},
        {"[[element]]\nid = 1\nname = \"x\"\nkind = \"turnout\"\n[element.extra]\n",
         "f:5:10: unknown key 'extra' in element"},
        {"zzz = 1\naaa = 2\n", "f:1:1: unknown key 'zzz'"},
        // a string left open, at its quote
        {"[[train]]\nid = 1\nname = \"Express\n", "f:3:8: unclosed quote: the string is not closed before the end of its line"},
        {"[[train]]\nid = 1\nname = 'Express\r\n", "f:3:8: unclosed quote: the string is not closed before the end of its line"},
        {"[[train]]\nid = 1\nname = \"Express", "f:3:8: unclosed quote: the string is not closed before the end of the file"},
        {"[[train]] # \"\nid = 1\nname = \"\"\"Express\n", "f:3:8: unclosed quote: the string is not closed before the end of the file"},
        {"\"yard = 1\n", "f:1:1: unclosed quote: the string is not closed before the end of its line"},
        {"[[train]]\nid = 1\nname = \"a\\\"\n", "f:3:8: unclosed quote: the string is not closed before the end of its line"},
        // keys and tables nested too deep for the parser's stack, refused before it reads them
        {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.A.B.C.D.E.F.G = 1\n",
         "f:1:65: keys and tables nested more than 32 deep"},
        {"[train]\n[a.\"b\".'c'.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.A.B.C.D.E.F.G]\n",
         "f:2:70: keys and tables nested more than 32 deep"},
        {"a = [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n",
         "f:1:36: keys and tables nested more than 32 deep"},
        {"a = {b.c = {d.e = {f.g = {h.i = {j.k = {l.m = {n.o = {p.q = {r.s = {t.u = {v.w = {x.y = {z.A = {B.C = {D.E = {F.G = 1}}}}}}}}}}}}}}}}\n",
         "f:1:113: keys and tables nested more than 32 deep"},
        // modules
        {"modules = 0\n", "f:1:11: modules must be an integer 1-16"},
        {"modules = 17\n", "f:1:11: modules must be an integer 1-16"},
        {"modules = \"4\"\n", "f:1:11: modules must be an integer 1-16"},
        {"modules = -1\n", "f:1:11: modules must be an integer 1-16"},
        // trains
        {"[train]\nid = 1\n", "f:1:1: train must be an array of tables ([[train]])"},
        {"train = [1]\n", "f:1:10: each train must be a table"},
        {"[[train]]\nname = \"x\"\n", "f:1:1: a train has no id"},
        {"[[train]]\nid = 81\nname = \"x\"\n", "f:2:6: a train's id must be an integer 1-80"},
        {"[[train]]\nid = 1.0\nname = \"x\"\n", "f:2:6: a train's id must be an integer 1-80"},
        {"[[train]]\nid = 4\n", "f:1:1: train 4 has no name"},
        {"[[train]]\nid = 4\nname = \"\"\n", "f:3:8: a train's name must not be empty"},
        {"[[train]]\nid = 4\nname = 4\n", "f:3:8: a train's name must be a string"},
        {"[[train]]\nid = 4\nname = \"a\\tb\"\n", "f:3:8: a train's name must not hold control characters"},
        {"[[train]]\nid = 4\nname = \"a\\u0085b\"\n", "f:3:8: a train's name must not hold control characters"},
        {"[[element]]\nid = 4\nname = \"a\xc2\x9b" "b\"\n", "f:3:8: an element's name must not hold control characters"},
        {"[[contact]]\naddress = 4\nname = \"abc\\u202Edef\"\n",
         "f:3:8: a contact's name must not hold bidirectional overrides or isolates"},
        {"[[train]]\nid = 4\nname = 'x\xe2\x80\xaa'\n", "f:3:8: a train's name must not hold bidirectional overrides or isolates"},
        {"[[train]]\nid = 4\nname = \"\\u2066x\\u2069\"\n",
         "f:3:8: a train's name must not hold bidirectional overrides or isolates"},
        {"[[train]]\nid = 4\nname = \"x\"\nsteps = 0\n", "f:4:9: steps must be an integer 1-128"},
        {"[[train]]\nid = 4\nname = \"x\"\n\n[[train]]\nid = 4\nname = \"y\"\n",
         "f:6:6: train 4 is already named at line 1"},
        // elements
        {"[[element]]\nid = 0\nname = \"x\"\nkind = \"signal\"\n", "f:2:6: an element's id must be an integer 1-255"},
        {"[[element]]\nid = 1\nname = \"x\"\n", "f:1:1: element 1 has no kind"},
        {"[[element]]\nid = 1\nname = \"x\"\nkind = \"switch\"\n", "f:4:8: kind must be \"turnout\" or \"signal\""},
        {"[[element]]\nid = 1\nname = \"x\"\nkind = \"signal\"\nstraight = 1\n",
         "f:5:12: a signal has no straight position (it is green)"},
        {"[[element]]\nid = 1\nname = \"x\"\nkind = \"turnout\"\ngreen = 0\n",
         "f:5:9: a turnout has no green position (it is straight)"},
        {"[[element]]\nid = 1\nname = \"x\"\nkind = \"turnout\"\nstraight = 2\n",
         "f:5:12: straight must be an integer 0-1"},
        // contacts
        {"[[contact]]\nname = \"x\"\n", "f:1:1: a contact needs an address, or a module and contact"},
        {"[[contact]]\naddress = 65\nname = \"x\"\n", "f:2:11: address must be an integer 1-64"},
        {"modules = 1\n[[contact]]\naddress = 17\nname = \"x\"\n", "f:3:11: address must be an integer 1-16"},
        {"[[contact]]\nmodule = 4\ncontact = 1\nname = \"x\"\n", "f:2:10: module must be an integer 0-3"},
        {"[[contact]]\nmodule = 0\ncontact = 17\nname = \"x\"\n", "f:3:11: contact must be an integer 1-16"},
        {"[[contact]]\nmodule = 0\nname = \"x\"\n", "f:1:1: a contact with a module needs its contact"},
        {"[[contact]]\naddress = 1\nmodule = 0\ncontact = 1\nname = \"x\"\n",
         "f:3:10: a contact has an address or a module and contact, not both"},
        {"[[contact]]\naddress = 17\nname = \"x\"\n[[contact]]\nmodule = 1\ncontact = 1\nname = \"y\"\n",
         "f:5:10: contact 17 is already named at line 1"},
        {"[[contact]]\naddress = 1\nname = \"x\"\ninactive_ms = 60001\n",
         "f:4:15: inactive_ms must be an integer 0-60000"},
        {"[[contact]]\naddress = 1\nname = \"x\"\nactive_ms = -5\n", "f:4:13: active_ms must be an integer 0-60000"},
    };
    for (const Case &c : cases) {
        LayoutFile f;
        // No row sets modules to 9, so the value can only survive if the parser did not touch it.
        f.modules = 9;  // left as it was on failure
        std::string error;
        // The caller's count of 4 is why the contact rows without a modules line have 64 as their
        // highest address and 3 as their highest module.
        EXPECT_FALSE(parseLayout(c.text, "f", 4, f, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // The row with modules = 1 and address 17 matters most here: its module count is good and
        // the fault comes two lines later, yet the count must not have reached the caller's
        // object.
        EXPECT_EQ(f.modules, 9) << c.text;
    }
}

// The limit on a name is tested from both sides, with a two-byte letter on the far side so that
// counting characters instead of bytes would be noticed.
TEST(LayoutFile, NameBoundIsInBytes)
{
    LayoutFile f;
    std::string error;
    // Exactly kMaxName one-byte characters, the longest name that is still taken.
    const std::string ok = "[[train]]\nid = 1\nname = \"" + std::string(LayoutFile::kMaxName, 'x') + "\"\n";
    EXPECT_TRUE(parseLayout(ok, "f", 4, f, &error)) << error;
    // One x fewer, then a u umlaut, which takes two bytes in UTF-8. That makes kMaxName characters
    // but kMaxName + 1 bytes: 63 + 2 = 65 against a limit of 64.
    const std::string tooLong = "[[train]]\nid = 1\nname = \"" + std::string(LayoutFile::kMaxName - 1, 'x') + "\xc3\xbc\"\n";
    EXPECT_FALSE(parseLayout(tooLong, "f", 4, f, &error));
    // The 64 is written out in the expected text, so changing kMaxName means changing this line as
    // well.
    EXPECT_EQ(error, "f:3:8: a train's name is longer than 64 bytes");
}

// Failures of the file itself carry the path and the system's reason, without a line or column;
// faults in the content carry the path in front of the usual place.
TEST(LayoutFile, ReadingAFile)
{
    LayoutFile f;
    std::string error;
    EXPECT_FALSE(vantrod::readLayoutFile("/nonexistent/layout.toml", 4, f, &error));
    EXPECT_EQ(error, "/nonexistent/layout.toml: No such file or directory");
    // On Linux a directory can be opened for reading and fails only when it is read. An error at
    // that later step must be reported too, and not pass for an empty file, which would be a valid
    // layout.
    EXPECT_FALSE(vantrod::readLayoutFile("/", 4, f, &error));
    EXPECT_EQ(error, "/: Is a directory");
    const std::string path = testing::TempDir() + "layout_file_test.toml";
    {
        // The inner block ends the stream's life, which flushes and closes the file before
        // readLayoutFile opens it.
        std::ofstream out(path);
        out << "[[train]]\nid = 2\nname = \"Goods\"\nspeed = 3\n";
    }
    EXPECT_FALSE(vantrod::readLayoutFile(path, 4, f, &error));
    EXPECT_EQ(error, path + ":4:1: unknown key 'speed' in train");
    // The checks above are EXPECTs, so this line is reached and the file removed even when one of
    // them fails.
    std::remove(path.c_str());
}

// Automations: their scripts found from the layout file's folder, checked at the start.
TEST(LayoutFile, Automations)
{
    // The trailing slash is needed, as file names are appended to dir directly from here on.
    const std::string dir = testing::TempDir() + "layout_file_automations/";
    // Creating sub makes its parent as well, and -p accepts folders left from an earlier run.
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "sub'").c_str()), 0);
    // The temporary stream is destroyed at the end of the statement, so the script is on disk
    // before the parser looks for it.
    std::ofstream(dir + "a.lua") << "layout.log('a')\n";
    std::ofstream(dir + "sub/b.lua") << "layout.log('b')\n";
    // Just a name: this file is not written. The parser gets the text directly and needs the path
    // for the folder that scripts are found from and for the front of its messages.
    const std::string layout = dir + "layout.toml";
    LayoutFile f;
    std::string error;
    // Three ways to name a script: beside the layout file, in a folder below it, and by a full
    // path. Automations a and c end up at the same script, which is allowed; it is the name that
    // has to be unique.
    ASSERT_TRUE(parseLayout("[[automation]]\nname = \"a\"\nfile = \"a.lua\"\nautostart = true\n"
                            "[[automation]]\nname = \"b\"\nfile = \"sub/b.lua\"\n"
                            "[[automation]]\nname = \"c\"\nfile = \"" + dir + "a.lua\"\n",
                            layout, 4, f, &error))
        << error;
    ASSERT_EQ(f.automations.size(), 3u);
    EXPECT_EQ(f.automations[0].name, "a");
    // The name stays as it was written, while path holds the resolved place.
    EXPECT_EQ(f.automations[0].file, "a.lua");
    EXPECT_EQ(f.automations[0].path, dir + "a.lua");
    EXPECT_TRUE(f.automations[0].autostart);
    EXPECT_EQ(f.automations[1].path, dir + "sub/b.lua");
    // Without the key an automation does not start by itself.
    EXPECT_FALSE(f.automations[1].autostart);
    // A full path is taken as it stands, with no folder put in front.
    EXPECT_EQ(f.automations[2].path, dir + "a.lua");
    // The automations are named at the end only when there are some; the Summary test expects the
    // line without that part.
    EXPECT_EQ(vantrod::layoutSummary(f, 1), "1 module in use; 0 trains, 0 elements, 0 contacts named, 3 automations");

    // These are std::string and not const char * as in the other tables, because the expected
    // messages are put together at run time from the temporary folder.
    struct Case {
        std::string text, error;
    };
    const std::string L = layout + ":";
    // The file is checked while parsing, so a script that is missing or is a folder is refused at
    // the place of its file value, with the resolved path in the message. The value 1 for
    // autostart is refused as well: an integer is not taken for a boolean.
    const Case cases[] = {
        {"[[automation]]\nname = \"a\"\nfile = \"a.lua\"\n[[automation]]\nname = \"a\"\nfile = \"sub/b.lua\"\n",
         L + "5:8: automation 'a' is already named at line 1"},
        {"[[automation]]\nname = \"a\"\nfile = \"gone.lua\"\n",
         L + "3:8: automation 'a''s file " + dir + "gone.lua: No such file or directory"},
        {"[[automation]]\nname = \"a\"\nfile = \"sub\"\n", L + "3:8: automation 'a''s file " + dir + "sub is not a regular file"},
        {"[[automation]]\nname = \"a\"\nfile = \"\"\n", L + "3:8: automation 'a''s file must be a non-empty string"},
        {"[[automation]]\nname = \"a\"\n", L + "1:1: automation 'a' has no file"},
        {"[[automation]]\nfile = \"a.lua\"\n", L + "1:1: an automation has no name"},
        {"[[automation]]\nname = \"a\"\nfile = \"a.lua\"\nautostart = 1\n", L + "4:13: autostart must be true or false"},
        {"[[automation]]\nname = \"a\"\nfile = \"a.lua\"\nauto_start = true\n",
         L + "4:1: unknown key 'auto_start' in automation (did you mean 'autostart'?)"},
        {"[[automations]]\nname = \"a\"\n", L + "1:3: unknown key 'automations' (did you mean 'automation'?)"},
    };
    // f and error are carried over from the good parse and from row to row, so each failure has to
    // replace the message of the one before it.
    for (const Case &c : cases) {
        EXPECT_FALSE(parseLayout(c.text, layout, 4, f, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The command line's module count counts over the file's: contacts are checked against it.
TEST(LayoutFile, ContactsAgainstTheModulesInUse)
{
    // modules and given go to parseLayout together: given says whether the count came from the
    // command line, which decides if it outranks the file's.
    struct Case {
        const char *text;
        int modules;
        bool given;
        const char *error;  // null: taken
    };
    // The highest address is 16 times the count in use. Address 40 is beyond the file's 2 modules
    // (32) but within the 4 given (64), so it is taken; address 60 is within the file's 4 but
    // beyond the 2 given, so it is refused. The "(-c 2)" at the end of a message appears only when
    // the count was given, to show where the limit came from. In the last row the 3 is a mere
    // default: the limit is 48 and the suffix is absent.
    const Case cases[] = {
        {"modules = 2\n[[contact]]\naddress = 40\nname = \"x\"\n", 4, true, nullptr},
        {"modules = 2\n[[contact]]\nmodule = 3\ncontact = 1\nname = \"x\"\n", 4, true, nullptr},
        {"modules = 4\n[[contact]]\naddress = 60\nname = \"x\"\n", 2, true,
         "f:3:11: address must be an integer 1-32 (-c 2)"},
        {"modules = 4\n[[contact]]\nmodule = 2\ncontact = 1\nname = \"x\"\n", 2, true,
         "f:3:10: module must be an integer 0-1 (-c 2)"},
        {"[[contact]]\naddress = 60\nname = \"x\"\n", 3, true, "f:2:11: address must be an integer 1-48 (-c 3)"},
        // without -c, the file's count, else the default
        {"modules = 4\n[[contact]]\naddress = 60\nname = \"x\"\n", 2, false, nullptr},
        {"[[contact]]\naddress = 60\nname = \"x\"\n", 3, false, "f:2:11: address must be an integer 1-48"},
    };
    for (const Case &c : cases) {
        LayoutFile f;
        std::string error;
        EXPECT_EQ(parseLayout(c.text, "f", c.modules, f, &error, c.given), c.error == nullptr) << c.text;
        // A row that is taken has no message, and comparing a std::string with a null pointer is
        // undefined.
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

// A deep key as an attacker writes it: hundreds of thousands of parts, a header or a
// value; refused at its place, not a crash of the parser's stack.
TEST(LayoutFile, DeepKeysRefused)
{
    // Three shapes of depth: a dotted key, a table header and nested arrays. The header and the
    // arrays are left open in the loop; the header gets its bracket in the table below, the arrays
    // stay unclosed.
    std::string dotted = "a";
    std::string header = "[a";
    std::string arrays = "x = ";
    for (int i = 0; i < 200000; ++i) {
        dotted += ".a";
        header += ".a";
        arrays += "[";
    }
    // The first two stop at the 33rd part: column 65 for the key, and 66 for the header because of
    // its opening bracket. The brackets in the comment on the line before do not count. The arrays
    // are refused at column 36, so the depth is reported before the missing closing brackets are.
    const std::pair<std::string, std::string> cases[] = {
        {dotted + " = 1\n", "f:1:65: keys and tables nested more than 32 deep"},
        {"# a comment [[[\n" + header + "]\n", "f:2:66: keys and tables nested more than 32 deep"},
        {arrays + "\n", "f:1:36: keys and tables nested more than 32 deep"},
    };
    for (const auto &[text, expected] : cases) {
        LayoutFile f;
        std::string error;
        // The text is not printed on failure as in the other tests, since each one is hundreds of
        // thousands of characters long.
        EXPECT_FALSE(parseLayout(text, "f", 4, f, &error));
        EXPECT_EQ(error, expected);
    }
    // Within the bound, and look-alikes in strings and comments, it is TOML's to judge.
    LayoutFile f;
    std::string error;
    // Dots in a comment and brackets inside a quoted name are not nesting, so a depth check that
    // merely counted characters would fail here.
    EXPECT_TRUE(parseLayout("# a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a\n"
                            "[[train]]\nid = 1\nname = \"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"\n",
                            "f", 4, f, &error))
        << error;
}

TEST(LayoutFile, Summary)
{
    LayoutFile f;
    std::string error;
    ASSERT_TRUE(parseLayout(kFull, "layout.toml", 4, f, &error)) << error;
    // The number of modules comes from the second argument, the other counts from the parsed file.
    EXPECT_EQ(vantrod::layoutSummary(f, 2), "2 modules in use; 2 trains, 2 elements, 2 contacts named");
    // An empty layout still gives a full line. One module is singular, while a count of 0 takes
    // the plural.
    EXPECT_EQ(vantrod::layoutSummary(LayoutFile{}, 1), "1 module in use; 0 trains, 0 elements, 0 contacts named");
}
