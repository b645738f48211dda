/*
 * Turns the text of a TOML layout file into a LayoutFile, or into one line of error with the
 * file's name, line and column. readLayoutFile loads the bytes under a size limit and hands them
 * to parseLayout, which runs DepthScan over the raw text, then toml++, then readLayout over the
 * parsed tables. The readers under readLayout report a bad value by throwing a Fault that
 * parseLayout catches, so they have to run inside its try block. They fill one shared LayoutFile,
 * and the caller's own is replaced only once the whole file is accepted.
 */
#include "layout/layout_file.h"

// toml++, compiled in here (its whitespace predicate mended where it is unsound).
#include "vantro_toml.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrod {

namespace {

// The highest id a train may have, not a count of entries: ids run from 1 to this number.
constexpr int kTrains = 80;
// The highest element id, for [[element]] entries and for the turnouts and signals of the
// diagram's legend alike.
constexpr int kElements = 255;
// With 16 contacts to a module, contact addresses end at 16 * 16 = 256.
constexpr int kModules = 16;
// 1 MiB, that is 1048576 bytes; a file of exactly this length is still read.
constexpr size_t kMaxFileBytes = 1 << 20;
// Key parts, tables and arrays nested into each other, at most: a layout file needs 3;
// toml++ recurses once per level and would run out of stack on a few thousand.
constexpr int kMaxDepth = 32;

// A fault at a place in the file.
struct Fault {
    // Where the offending key or value begins; parseLayout prints it behind the file's name.
    toml::source_position at;
    std::string what;
};

// Being noreturn, it lets a caller test a pointer for null, call fail, and use the pointer on the
// next line without an else.
[[noreturn]] void fail(const toml::source_region &where, std::string what)
{
    // Only the region's beginning is kept, since an error names one line and column.
    throw Fault{where.begin, std::move(what)};
}

std::string quoted(std::string_view key)
{
    return "'" + std::string(key) + "'";
}

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t editDistance(std::string_view a, std::string_view b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 are the plain cost of inserting or deleting that many characters.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of a deletion, an insertion, and a replacement, which costs nothing
            // where the two characters are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // A swap of neighbours counts as one edit. For "nmae" against "name", at i = 3 and j =
            // 3, the pairs "ma" and "am" cross, so the cost is d[1][1] + 1 = 1 instead of 2. The
            // tests on i and j come first because the indices reach two back.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// "unknown key 'nmae' in train (did you mean 'name'?)": the nearest known key, where it
// is near enough (at most a third of its length off); the first of the list on a tie.
std::string unknownKey(std::string_view key, std::string_view section, std::initializer_list<const char *> known)
{
    std::string what = "unknown key " + quoted(key);
    if (!section.empty())
        what += " in " + std::string(section);
    const char *nearest = nullptr;
    size_t best = 0;
    if (key.size() <= 64)  // a longer one is no typing slip, and costs its square
        for (const char *k : known) {
            const size_t distance = editDistance(key, k);
            // The third is rounded up: "id" allows (2 + 2) / 3 = 1 edit, "name" 2 and "straight"
            // 3. The strict < keeps the earlier key on a tie.
            if (distance <= (std::strlen(k) + 2) / 3 && (nearest == nullptr || distance < best)) {
                nearest = k;
                best = distance;
            }
        }
    if (nearest != nullptr)
        what += std::string(" (did you mean ") + quoted(nearest) + "?)";
    return what;
}

// The keys of a table in the order they stand in the file (the table keeps them sorted).
std::vector<std::pair<const toml::key *, const toml::node *>> inFileOrder(const toml::table &table)
{
    // The entries point into the table, so they are good only while it lives and is not changed.
    std::vector<std::pair<const toml::key *, const toml::node *>> entries;
    for (const auto &[key, node] : table)
        entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        // The column decides between keys on the same line, as in an inline table.
        const toml::source_position &x = a.first->source().begin, &y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return entries;
}

// note follows the range where it says where the range comes from.
int integer(const toml::node &node, const std::string &what, long long low, long long high,
            const std::string &note = "")
{
    // A null value means another type, so 2.0 or "2" is refused just as a number out of range is.
    // The comparison is made in the parser's 64 bits, before the cast, so a huge number cannot
    // wrap into the range; low and high themselves must fit an int.
    const auto *value = node.as_integer();
    if (value == nullptr || value->get() < low || value->get() > high)
        fail(node.source(),
             what + " must be an integer " + std::to_string(low) + "-" + std::to_string(high) + note);
    return static_cast<int>(value->get());
}

// Returns the node's text as a copy once it has passed the checks for names that will be shown.
// Trains, elements, contacts, automations, labels and blocks all go through here.
std::string name(const toml::node &node, const std::string &what)
{
    const auto *value = node.as_string();
    if (value == nullptr)
        fail(node.source(), what + " must be a string");
    const std::string &text = value->get();
    if (text.empty())
        fail(node.source(), what + " must not be empty");
    // The limit counts bytes, not characters: an "ä" takes two of them.
    if (text.size() > LayoutFile::kMaxName)
        fail(node.source(), what + " is longer than " + std::to_string(LayoutFile::kMaxName) + " bytes");
    // toml++ took only well-formed UTF-8: C1 controls are C2 80-9F, the bidirectional
    // embeddings and overrides E2 80 AA-AE, the isolates E2 81 A6-A9.
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        // Past the end the bytes read as 0, which matches none of the ranges below, so the last
        // bytes of a name need no case of their own.
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const unsigned char third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        // In well-formed UTF-8 c2 and e2 occur only as the first byte of a character, so looking
        // at every byte cannot take the middle of another character for one of these.
        if (ch < 0x20 || ch == 0x7f || (ch == 0xc2 && next >= 0x80 && next <= 0x9f))
            fail(node.source(), what + " must not hold control characters");
        if (ch == 0xe2 && ((next == 0x80 && third >= 0xaa && third <= 0xae) ||
                           (next == 0x81 && third >= 0xa6 && third <= 0xa9)))
            fail(node.source(), what + " must not hold bidirectional overrides or isolates");
    }
    return text;
}

// Each entry of an array of tables ([[train]] or train = [{...}]), checked against the
// keys it may have.
template <typename Entry>
void eachEntry(const toml::node &node, const char *section, std::initializer_list<const char *> keys, Entry entry)
{
    // Works in the array's order and checks an entry's keys before calling entry on it. The
    // callback can therefore fetch optional keys with get() and need not look for misspelt ones.
    const toml::array *array = node.as_array();
    if (array == nullptr)
        fail(node.source(), std::string(section) + " must be an array of tables ([[" + section + "]])");
    for (const toml::node &item : *array) {
        const toml::table *table = item.as_table();
        if (table == nullptr)
            fail(item.source(), std::string("each ") + section + " must be a table");
        // In file order, so that of several unknown keys the topmost is reported.
        for (const auto &entry : inFileOrder(*table)) {
            const toml::key &key = *entry.first;
            if (std::find_if(keys.begin(), keys.end(), [&](const char *k) { return key.str() == k; }) ==
                keys.end())
                fail(key.source(), unknownKey(key.str(), section, keys));
        }
        // Here entry is the callback again; inside the loop above the name stood for a key and its
        // node.
        entry(*table);
    }
}

// Fetches a key that must be there. The fault points at the beginning of the table, as a missing
// key has no place of its own. The reference returned belongs to the table.
const toml::node &required(const toml::table &table, const char *key, const std::string &what)
{
    const toml::node *node = table.get(key);
    if (node == nullptr)
        fail(table.source(), what + " has no " + key);
    return *node;
}

std::string where(const toml::table &table)
{
    return "line " + std::to_string(table.source().begin.line);
}

// Appends the trains to out in the order of the file. seen maps each id to the line that named it
// first.
void readTrains(const toml::node &node, LayoutFile &out, std::map<int, std::string> &seen)
{
    eachEntry(node, "train", {"id", "name", "steps"}, [&](const toml::table &t) {
        LayoutFile::Train train;
        const toml::node &id = required(t, "id", "a train");
        train.id = integer(id, "a train's id", 1, kTrains);
        // emplace leaves an existing entry alone, so on a duplicate it->second is still the line
        // of the first train with this id.
        auto [it, fresh] = seen.emplace(train.id, where(t));
        if (!fresh)
            fail(id.source(), "train " + std::to_string(train.id) + " is already named at " + it->second);
        train.name = name(required(t, "name", "train " + std::to_string(train.id)), "a train's name");
        // Optional: without it the train keeps the value that LayoutFile::Train starts with.
        if (const toml::node *steps = t.get("steps"))
            train.steps = integer(*steps, "steps", 1, LayoutFile::kMaxSteps);
        out.trains.push_back(std::move(train));
    });
}

// Works as readTrains does, and in addition ties the position key to the kind: "straight" belongs
// to a turnout, "green" to a signal.
void readElements(const toml::node &node, LayoutFile &out, std::map<int, std::string> &seen)
{
    eachEntry(node, "element", {"id", "name", "kind", "straight", "green"}, [&](const toml::table &t) {
        LayoutFile::Element element;
        const toml::node &id = required(t, "id", "an element");
        element.id = integer(id, "an element's id", 1, kElements);
        auto [it, fresh] = seen.emplace(element.id, where(t));
        if (!fresh)
            fail(id.source(), "element " + std::to_string(element.id) + " is already named at " + it->second);
        const std::string label = "element " + std::to_string(element.id);
        element.name = name(required(t, "name", label), "an element's name");
        const toml::node &kind = required(t, "kind", label);
        // Null when kind is not a string; that falls through both tests below to the same fault as
        // an unknown word.
        const auto *text = kind.as_string();
        if (text != nullptr && text->get() == "turnout")
            element.kind = LayoutFile::Kind::Turnout;
        else if (text != nullptr && text->get() == "signal")
            element.kind = LayoutFile::Kind::Signal;
        else
            fail(kind.source(), "kind must be \"turnout\" or \"signal\"");
        const bool turnout = element.kind == LayoutFile::Kind::Turnout;
        const char *own = turnout ? "straight" : "green";
        const char *other = turnout ? "green" : "straight";
        // eachEntry lets both position keys pass, because it does not know the kind. The key that
        // does not fit is caught here, with a message naming the one that does.
        if (const toml::node *wrong = t.get(other))
            fail(wrong->source(), std::string("a ") + (turnout ? "turnout" : "signal") + " has no " + other +
                                      " position (it is " + own + ")");
        // Both kinds store their position in the same field: green = 1 on a signal sets straight
        // to 1.
        if (const toml::node *position = t.get(own))
            element.straight = integer(*position, own, 0, 1);
        out.elements.push_back(std::move(element));
    });
}

// modules: the count in use; note: where it comes from, when not from the file.
void readContacts(const toml::node &node, int modules, const std::string &note, LayoutFile &out,
                  std::map<int, std::string> &seen)
{
    // A contact is given either by its address or by a module and the contact on it. Both forms
    // end in one address from 1 to modules * 16, which is what gets stored and checked for
    // duplicates.
    eachEntry(node, "contact", {"address", "module", "contact", "name", "active_ms", "inactive_ms"},
              [&](const toml::table &t) {
                  LayoutFile::Contact contact;
                  const toml::node *address = t.get("address");
                  const toml::node *module = t.get("module");
                  const toml::node *number = t.get("contact");
                  // The node blamed for a duplicate: the address, or the module in the other form.
                  const toml::node *at = address;
                  if (address != nullptr) {
                      if (module != nullptr || number != nullptr)
                          fail((module != nullptr ? module : number)->source(),
                               "a contact has an address or a module and contact, not both");
                      // With no modules the range would read "1-0", so this case has a message of
                      // its own. defaultModules can bring a 0 here; the file's own count starts at
                      // 1.
                      if (modules == 0)
                          fail(address->source(), "no contacts: there are no modules");
                      contact.address = integer(*address, "address", 1, modules * 16, note);
                  } else if (module != nullptr || number != nullptr) {
                      // One half without the other; the message names the half that is missing.
                      if (module == nullptr || number == nullptr)
                          fail(t.source(), std::string("a contact with a ") +
                                               (module != nullptr ? "module needs its contact" : "contact needs its module"));
                      if (modules == 0)
                          fail(module->source(), "no contacts: there are no modules");
                      // Modules count from 0 and contacts from 1: module 2, contact 3 is 2 * 16 +
                      // 3 = 35, and module 15, contact 16 is 256. The note goes with the module
                      // alone, since a contact's range does not depend on the count in use.
                      contact.address = integer(*module, "module", 0, modules - 1, note) * 16 +
                                        integer(*number, "contact", 1, 16);
                      at = module;
                  } else {
                      fail(t.source(), "a contact needs an address, or a module and contact");
                  }
                  // Keyed by the computed address, so address = 35 and module = 2 with contact = 3
                  // are found to be the same contact.
                  auto [it, fresh] = seen.emplace(contact.address, where(t));
                  if (!fresh)
                      fail(at->source(),
                           "contact " + std::to_string(contact.address) + " is already named at " + it->second);
                  contact.name = name(required(t, "name", "contact " + std::to_string(contact.address)),
                                      "a contact's name");
                  const long long maxDelay = LayoutFile::kMaxDelayMs;
                  // Both delays are optional. Their range starts at 0, so the cast to unsigned
                  // cannot change the value.
                  if (const toml::node *ms = t.get("active_ms"))
                      contact.activeMs = static_cast<unsigned>(integer(*ms, "active_ms", 0, maxDelay));
                  if (const toml::node *ms = t.get("inactive_ms"))
                      contact.inactiveMs = static_cast<unsigned>(integer(*ms, "inactive_ms", 0, maxDelay));
                  out.contacts.push_back(std::move(contact));
              });
}

// An automation's script from the layout file's folder: a readable regular file.
std::string scriptPath(const toml::node &node, const std::string &layoutName, const std::string &label)
{
    const auto *value = node.as_string();
    if (value == nullptr || value->get().empty())
        fail(node.source(), label + "'s file must be a non-empty string");
    const std::string &file = value->get();
    // c_str() below ends at the first NUL, so stat and access would look at a shorter path than
    // the one returned.
    if (file.find('\0') != std::string::npos)
        fail(node.source(), label + "'s file must not hold a NUL");
    std::string path = file;
    // A relative name is taken from the layout's folder, not the working directory:
    // "club/layout.toml" with "shuttle" gives "club/shuttle". A layout name without a slash leaves
    // the script's name as it is. file[0] exists because an empty string was refused above.
    if (file[0] != '/') {
        const size_t slash = layoutName.rfind('/');
        path = (slash == std::string::npos ? std::string() : layoutName.substr(0, slash + 1)) + file;
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(path.c_str(), &st) != 0)
        fail(node.source(), label + "'s file " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        fail(node.source(), label + "'s file " + path + " is not a regular file");
    // access asks for the process's real user, not the effective one.
    if (::access(path.c_str(), R_OK) != 0)
        fail(node.source(), label + "'s file " + path + ": " + std::strerror(errno));
    return path;
}

// Reads name, script and autostart of each automation. layoutName is the path of the layout file,
// needed to find scripts given relative to it; duplicates are found by name.
void readAutomations(const toml::node &node, const std::string &layoutName, LayoutFile &out,
                     std::map<std::string, std::string> &seen)
{
    eachEntry(node, "automation", {"name", "file", "autostart"}, [&](const toml::table &t) {
        LayoutFile::Automation automation;
        const toml::node &n = required(t, "name", "an automation");
        automation.name = name(n, "an automation's name");
        auto [it, fresh] = seen.emplace(automation.name, where(t));
        if (!fresh)
            fail(n.source(), "automation " + quoted(automation.name) + " is already named at " + it->second);
        const std::string label = "automation " + quoted(automation.name);
        const toml::node &file = required(t, "file", label);
        automation.path = scriptPath(file, layoutName, label);
        // The name as written is kept beside the resolved path. scriptPath has already refused a
        // node that is not a string, so as_string() is not null here.
        automation.file = file.as_string()->get();
        if (const toml::node *start = t.get("autostart")) {
            const auto *flag = start->as_boolean();
            if (flag == nullptr)
                fail(start->source(), "autostart must be true or false");
            automation.autostart = flag->get();
        }
        out.automations.push_back(std::move(automation));
    });
}

// Turns a position of toml++ into the diagram's own type, which keeps diagram.h free of the
// parser. The overload of fail below goes the other way.
DiagramPlace place(const toml::source_position &at)
{
    return DiagramPlace{static_cast<int>(at.line), static_cast<int>(at.column)};
}

// For faults that the diagram's code locates itself, such as a single character inside a row. They
// become the same Fault as the others and take the same way out.
[[noreturn]] void fail(const DiagramPlace &at, std::string what)
{
    throw Fault{toml::source_position{static_cast<toml::source_index>(at.line),
                                      static_cast<toml::source_index>(at.column)},
                std::move(what)};
}

// A row of the diagram: a string on one line, in ASCII without control characters; the
// place of each character found in the file's text from the string's opening quote.
DiagramRow diagramRow(const toml::node &node, std::string_view text, const std::string &what)
{
    const auto *value = node.as_string();
    const toml::source_position quote = node.source().begin;
    if (value == nullptr)
        fail(node.source(), what + " must be a string");
    // The quote's byte: its line, then its column in characters.
    size_t at = 0;
    // The parser gives a line and column but no byte offset, so the text is walked from its start.
    // The loop stops on the first byte of the quote's line.
    for (toml::source_index line = 1; line < quote.line && at < text.size(); ++at)
        if (text[at] == '\n')
            ++line;
    // A character counts at its last byte, the one not followed by a continuation byte (10xxxxxx).
    // An "é" before the quote is two bytes but moves column on by one.
    for (toml::source_index column = 1; column < quote.column && at < text.size(); ++at)
        if (at + 1 >= text.size() || (static_cast<unsigned char>(text[at + 1]) & 0xc0) != 0x80)
            ++column;
    // Both loops stop at text.size() at the latest, so substr stays in range.
    const std::string_view from = text.substr(at);
    // The places below assume that the whole string stands on the line of its quote, which a
    // triple-quoted string need not do.
    if (from.substr(0, 3) == "'''" || from.substr(0, 3) == "\"\"\"")
        fail(node.source(), what + " must be a string on one line ('...' or \"...\")");
    // Only double-quoted strings have escapes. In single quotes a backslash is itself, one
    // character wide.
    const bool basic = !from.empty() && from[0] == '"';
    DiagramRow row;
    row.text = value->get();
    row.at = place(quote);
    if (row.text.size() > static_cast<size_t>(Diagram::kMaxColumns))
        fail(node.source(), what + " is longer than " + std::to_string(Diagram::kMaxColumns) + " tiles");
    // source is the byte after the opening quote and column its place in the file. They advance by
    // the same width, as the source of an accepted character is all ASCII.
    size_t source = 1;
    int column = static_cast<int>(quote.column) + 1;
    for (const char ch : row.text) {
        const DiagramPlace here{static_cast<int>(quote.line), column};
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80)
            fail(here, what + " must hold ASCII characters only");
        if (c < 0x20 || c == 0x7f)
            fail(here, what + " must not hold tabs or control characters");
        // One place is pushed per character that passed, which keeps places as long as text.
        row.places.push_back(here);
        // An escape stands for one character here (anything else is beyond ASCII).
        size_t width = 1;
        if (basic && source < from.size() && from[source] == '\\')
            width = source + 1 < from.size() && from[source + 1] == 'u'   ? 6
                    : source + 1 < from.size() && from[source + 1] == 'U' ? 10
                                                                          : 2;
        source += width;
        column += static_cast<int>(width);
    }
    return row;
}

// Serves both grids, "rows" and "blocks"; what is the key's name for the messages. An empty array
// gives an empty vector here, and the rows keep the array's order.
std::vector<DiagramRow> diagramRows(const toml::node &node, std::string_view text, const char *what)
{
    const toml::array *array = node.as_array();
    if (array == nullptr)
        fail(node.source(), std::string(what) + " must be an array of strings, one a row");
    if (array->size() > static_cast<size_t>(Diagram::kMaxRows))
        fail(node.source(), std::string(what) + " has more than " + std::to_string(Diagram::kMaxRows) + " rows");
    std::vector<DiagramRow> rows;
    const std::string each = std::string("a row of ") + what;
    for (const toml::node &item : *array)
        rows.push_back(diagramRow(item, text, each));
    return rows;
}

// Reads one compass way. The value w starts with is not returned unless parseWay has accepted the
// text.
Way way(const toml::node &node, const std::string &what)
{
    Way w = Way::N;
    const auto *value = node.as_string();
    if (value == nullptr || !parseWay(value->get(), w))
        fail(node.source(), what + " must be one of \"N\", \"NE\", \"E\", \"SE\", \"S\", \"SW\", \"W\", \"NW\"");
    return w;
}

// Two ways, as a track's ends or a crossing's lines.
std::pair<Way, Way> twoWays(const toml::node &node, const std::string &what)
{
    const toml::array *array = node.as_array();
    if (array == nullptr || array->size() != 2)
        fail(node.source(), what + " must be an array of two ways, as [\"W\", \"E\"]");
    // Braces evaluate from left to right, so with two bad ways the first one is reported. The size
    // test above makes both elements present.
    return {way(*array->get(0), what + "'s way"), way(*array->get(1), what + "'s way")};
}

// The keys a legend entry of a kind may have besides the kind's own.
std::vector<const char *> legendKeys(const std::string &kind)
{
    // The key that names the kind is not in these lists; legendEntry allows it separately. Kinds
    // not named here take no further key.
    if (kind == "turnout")
        return {"toward", "hand"};
    if (kind == "signal")
        return {"toward"};
    if (kind == "block")
        return {"name"};
    return {};
}

// One legend entry: a table with one of the tile kinds as its key.
DiagramLegend legendEntry(const toml::key &key, const toml::node &node)
{
    const std::string label = "legend " + quoted(key.str());
    const toml::table *table = node.as_table();
    if (table == nullptr)
        fail(node.source(), label + " must be a table, as { track = [\"W\", \"NE\"] }");
    // The kind has to be found before the other keys can be judged, hence two passes over the
    // entries. File order makes the second of two kinds the one that is blamed.
    const auto entries = inFileOrder(*table);
    const char *kind = nullptr;
    const toml::node *value = nullptr;
    for (const auto &entry : entries)
        for (const char *k : {"track", "turnout", "signal", "crossing", "buffer", "label", "block"})
            if (entry.first->str() == k) {
                if (kind != nullptr)
                    fail(entry.first->source(), label + " has both " + kind + " and " + k);
                kind = k;
                value = entry.second;
            }
    if (kind == nullptr)
        fail(node.source(), label + " needs one of track, turnout, signal, crossing, buffer, label, block");
    const std::string k = kind;
    const std::vector<const char *> others = legendKeys(k);
    // Keys are checked against this kind alone: "hand" is fine in a turnout and unknown in a
    // signal.
    for (const auto &entry : entries) {
        const std::string_view name = entry.first->str();
        if (name == k || std::find_if(others.begin(), others.end(), [&](const char *o) { return name == o; }) !=
                             others.end())
            continue;
        std::string what = "unknown key " + quoted(name) + " in " + label + " (a " + k + ")";
        if (!others.empty())
            what += ": it takes " + k;
        // Joins the list as a sentence: for a turnout it reads "it takes turnout, toward and
        // hand", for a signal "it takes signal and toward".
        for (size_t i = 0; i < others.size(); ++i)
            what += std::string(i + 1 == others.size() ? " and " : ", ") + others[i];
        fail(entry.first->source(), what);
    }
    DiagramLegend out;
    // The key's place is kept because readDiagram may later have to point at an entry that no tile
    // uses.
    out.at = place(key.source().begin);
    if (k == "track") {
        const auto [a, b] = twoWays(*value, "a track");
        if (!trackEnds(a, b))
            fail(value->source(),
                 "a track's ends must be opposite (a straight) or three eighths round apart (a 45 degree bend)");
        out.kind = Diagram::Kind::Track;
        out.ends = {a, b};
    } else if (k == "turnout" || k == "signal") {
        // The value under "turnout" or "signal" is the element's id. Only its range is checked
        // here; matching it with the file's elements is left to readDiagram.
        out.element = integer(*value, "a " + k + "'s element", 1, kElements);
        const Way toward = way(required(*table, "toward", label), "toward");
        if (k == "turnout") {
            const toml::node &hand = required(*table, "hand", label);
            const auto *text = hand.as_string();
            if (text == nullptr || (text->get() != "left" && text->get() != "right"))
                fail(hand.source(), "hand must be \"left\" or \"right\"");
            out.kind = Diagram::Kind::Turnout;
            out.left = text->get() == "left";
            out.ends = turnoutEnds(toward, out.left);
        } else {
            out.kind = Diagram::Kind::Signal;
            out.ends = signalEnds(toward);
        }
    } else if (k == "crossing") {
        const auto [a, b] = twoWays(*value, "a crossing");
        // Steps of 45 degrees clockwise from a to b, from 0 to 7; the + 8 keeps the remainder from
        // being negative. NW to SE is (3 - 7 + 8) % 8 = 4, opposite ends of one line and so no
        // crossing. N to E is 2, which is accepted. This relies on the order of the values in Way.
        const int apart = (static_cast<int>(b) - static_cast<int>(a) + 8) % 8;
        if (apart == 0 || apart == 4)
            fail(value->source(), "a crossing's two ways must be on two different lines");
        out.kind = Diagram::Kind::Crossing;
        // signalEnds gives a way and the one behind it, so [1] is the opposite end. Ways E and N
        // give W, E, S, N: two pairs, each a straight line.
        out.ends = {signalEnds(a)[1], a, signalEnds(b)[1], b};
    } else if (k == "buffer") {
        out.kind = Diagram::Kind::Buffer;
        out.ends = {way(*value, "a buffer stop's way")};
    } else if (k == "label") {
        out.kind = Diagram::Kind::Label;
        out.text = name(*value, "a label");
    } else {
        out.block = true;
        const toml::array *array = value->as_array();
        if (array == nullptr || array->empty() || array->size() > 16)
            fail(value->source(), "a block must be an array of 1 to 16 contact addresses");
        for (const toml::node &item : *array) {
            // The range covers all 16 modules, not just those in use, since this function is not
            // told the count; readDiagram gets it.
            const int address = integer(item, "a block's contact", 1, kModules * 16);
            if (std::find(out.contacts.begin(), out.contacts.end(), address) != out.contacts.end())
                fail(item.source(), "contact " + std::to_string(address) + " is twice in " + label);
            out.contacts.push_back(address);
        }
        // name() refuses an empty string, so an empty text in a block means that the key was not
        // given.
        if (const toml::node *n = table->get("name"))
            out.text = name(*n, "a block's name");
    }
    return out;
}

// Collects rows, block rows and legend, then has readDiagram build the tiles. out must already
// hold the file's elements and contacts, because it is passed on for the check.
void readDiagramTable(const toml::node &node, std::string_view text, int modules, LayoutFile &out)
{
    const toml::table *table = node.as_table();
    if (table == nullptr)
        fail(node.source(), "diagram must be a table ([diagram])");
    for (const auto &entry : inFileOrder(*table)) {
        const std::string_view k = entry.first->str();
        if (k != "rows" && k != "blocks" && k != "legend")
            fail(entry.first->source(), unknownKey(k, "diagram", {"rows", "blocks", "legend"}));
    }
    const std::vector<DiagramRow> rows = diagramRows(required(*table, "rows", "the diagram"), text, "rows");
    std::vector<DiagramRow> blockRows;
    // Both the block rows and the legend may be missing; readDiagram then gets them empty.
    if (const toml::node *blocks = table->get("blocks"))
        blockRows = diagramRows(*blocks, text, "blocks");
    std::map<char, DiagramLegend> legend;
    if (const toml::node *entriesNode = table->get("legend")) {
        const toml::table *entries = entriesNode->as_table();
        if (entries == nullptr)
            fail(entriesNode->source(), "legend must be a table ([diagram.legend])");
        for (const auto &[key, value] : inFileOrder(*entries)) {
            const std::string_view k = key->str();
            // Works whether char is signed or not: a byte from 0x80 up is either negative, and so
            // below ' ', or above 0x7f. Space is excluded as well.
            if (k.size() != 1 || k[0] <= ' ' || k[0] >= 0x7f)
                fail(key->source(), "a legend key must be one ASCII character, not " + quoted(k));
            // strchr would also find the terminating NUL, but the test above has already refused
            // that character.
            if (std::strchr("-|/\\+[]", k[0]) != nullptr)
                fail(key->source(), "legend " + quoted(k) + ": the character is a tile of its own");
            // Keys in a TOML table are unique, so this does not meet an entry that is already
            // there.
            legend.emplace(k[0], legendEntry(*key, *value));
        }
    }
    Diagram diagram;
    DiagramFault fault;
    if (!readDiagram(rows, blockRows, legend, out, modules, diagram, &fault))
        fail(fault.at, fault.what);
    out.diagram = std::move(diagram);
}

void readLayout(const toml::table &root, std::string_view text, const std::string &fileName, int defaultModules,
                bool modulesGiven, LayoutFile &out)
{
    const auto entries = inFileOrder(root);
    // All top-level names are checked before any section is read, so an unknown key near the end
    // is reported ahead of a bad train near the start.
    for (const auto &[key, node] : entries) {
        const std::string_view k = key->str();
        if (k != "modules" && k != "train" && k != "element" && k != "contact" && k != "diagram" &&
            k != "automation")
            fail(key->source(),
                 unknownKey(k, "", {"modules", "train", "element", "contact", "diagram", "automation"}));
    }
    // The count that contacts are checked against. With defaultModules 4 and modules = 2 in the
    // file, addresses go to 32; if modulesGiven is set they go to 64. The file's own number is
    // range-checked and stored either way.
    int modules = defaultModules;
    if (const toml::node *node = root.get("modules")) {
        out.modules = integer(*node, "modules", 1, kModules);
        if (!modulesGiven)
            modules = *out.modules;
    }
    // Added to range messages when the limit comes from -c, so that the user does not look for it
    // in the file.
    const std::string note = modulesGiven ? " (-c " + std::to_string(defaultModules) + ")" : "";
    // They live as long as the whole read, and each maps what was named to the line that named it.
    std::map<int, std::string> trains, elements, contacts;
    std::map<std::string, std::string> automations;
    // In the file's order, so that the first fault is the one reported.
    for (const auto &[key, node] : entries) {
        if (key->str() == "automation")
            readAutomations(*node, fileName, out, automations);
        else if (key->str() == "train")
            readTrains(*node, out, trains);
        else if (key->str() == "element")
            readElements(*node, out, elements);
        else if (key->str() == "contact")
            readContacts(*node, modules, note, out, contacts);
    }
    // Last: its tiles name the elements and contacts.
    if (const toml::node *node = root.get("diagram"))
        readDiagramTable(*node, text, modules, out);
}

// Finds the first key part, table or array nested deeper than kMaxDepth, before toml++
// reads the text. It knows just enough TOML for that (comments, the four kinds of
// string, keys, arrays, inline tables) and leaves every other fault to toml++.
class DepthScan {
public:
    // Keeps a view, not a copy, so the text has to outlive the scan.
    explicit DepthScan(std::string_view text) : text_(text) {}

    // The first string left open: where its quote stands, and where it ends (its line's
    // end, or the text's).
    struct Open {
        toml::source_position quote, end;
        bool atEnd = false;
        bool multiLine = false;
    };
    // Meaningful after run(). parseLayout uses it to explain a parse error at the quote that
    // caused it.
    const std::optional<Open> &firstOpen() const { return open_; }

    // The place of the first part too deep, if any.
    std::optional<toml::source_position> run()
    {
        // check throws a bare position, which leaves any depth of key and value calls at once and
        // is turned into the return value here.
        try {
            while (!end()) {
                blanks();
                if (end())
                    break;
                const char c = peek();
                if (c == '\n' || c == '\r') {
                    step();
                } else if (c == '#') {
                    restOfLine();
                } else if (c == '[') {
                    step();
                    if (!end() && peek() == '[')
                        step();
                    // A header counts by its parts: [a.b.c] has depth 3.
                    key(0);
                    restOfLine();
                } else {
                    // The value goes on from the depth of the key's last part: in a.b = [[1]] the
                    // key is at 2, the outer array at 3 and the inner one at 4.
                    const int depth = key(0);
                    blanks();
                    if (!end() && peek() == '=') {
                        step();
                        value(depth);
                    }
                    // Skips whatever is left, well-formed or not, up to the line end, which the
                    // next turn takes. Every turn thus moves forward.
                    restOfLine();
                }
            }
        } catch (const toml::source_position &at) {
            return at;
        }
        return std::nullopt;
    }

private:
    bool end() const { return i_ >= text_.size(); }
    // Needs a character to be there, so end() is asked first.
    char peek() const { return text_[i_]; }
    bool ahead(std::string_view s) const { return text_.substr(i_, s.size()) == s; }
    toml::source_position here() const { return {line_, column_}; }
    // Columns count characters: a byte that goes on one (10xxxxxx) takes none.
    void step()
    {
        // The one place that moves i_, so line_ and column_ cannot drift from it.
        const char c = text_[i_++];
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else if (end() || (static_cast<unsigned char>(text_[i_]) & 0xc0) != 0x80) {
            ++column_;
        }
    }
    void blanks()
    {
        while (!end() && (peek() == ' ' || peek() == '\t'))
            step();
    }
    // Blanks, line ends and comments, as between an array's values.
    void space()
    {
        // Loops because a comment or a line end can be followed by more of the same.
        for (;;) {
            blanks();
            if (end())
                return;
            if (peek() == '\n' || peek() == '\r')
                step();
            else if (peek() == '#')
                comment();
            else
                return;
        }
    }
    void comment()
    {
        // Leaves the line end in place, as the callers look for it themselves.
        while (!end() && peek() != '\n')
            step();
    }
    void restOfLine()
    {
        while (!end() && peek() != '\n') {
            // Strings are taken whole, so a # inside one does not start a comment. A multi-line
            // string can carry the scan on to a later line.
            if (peek() == '"' || peek() == '\'')
                string();
            else if (peek() == '#')
                comment();
            else
                step();
        }
    }
    void check(int depth, const toml::source_position &at)
    {
        // Depth 32 passes, 33 does not. Since value recurses only after a check has passed, the
        // limit bounds this scan's own stack as well.
        if (depth > kMaxDepth)
            throw at;
    }
    // A string of any kind; one left open ends at its line's end (or the text's).
    void string()
    {
        const toml::source_position from = here();
        const char quote = peek();
        const bool basic = quote == '"';
        const std::string_view three = basic ? "\"\"\"" : "'''";
        // An empty string "" is not mistaken for a triple quote: the first quote opens it and the
        // loop below closes it at the second.
        const bool multi = ahead(three);
        for (size_t n = multi ? 3 : 1; n > 0; --n)
            step();
        while (!end()) {
            // The character after a backslash is skipped with it, so \" does not close the string.
            // In a one-line string a newline is left standing, so that the string still ends at
            // its line.
            if (basic && peek() == '\\') {
                step();
                if (!end() && (multi || peek() != '\n'))
                    step();
            } else if (multi ? ahead(three) : peek() == quote) {
                for (size_t n = multi ? 3 : 1; n > 0; --n)
                    step();
                return;
            } else if (!multi && (peek() == '\n' || ahead("\r\n"))) {
                left(from, multi);
                return;
            } else {
                step();
            }
        }
        left(from, multi);
    }
    void left(const toml::source_position &quote, bool multi)
    {
        // Only the first is kept: a quote left open can make the text after it look like further
        // open strings.
        if (!open_)
            open_ = Open{quote, here(), end(), multi};
    }
    // A key's parts from base on; the depth of its last.
    int key(int depth)
    {
        // key(0) on a.b.c returns 3. Each part is checked before it is read, so the place reported
        // is where the part that is too deep begins.
        for (;;) {
            blanks();
            if (end())
                return depth;
            check(++depth, here());
            if (peek() == '"' || peek() == '\'')
                string();
            else
                while (!end() && std::strchr(" \t.=]}[{,#\r\n\"'", peek()) == nullptr)
                    step();
            blanks();
            if (end() || peek() != '.')
                return depth;
            step();
        }
    }
    // Scans one value; depth is that of the key or array holding it. Unless the text is at its end
    // it consumes at least one character, which the array loop relies on to finish.
    void value(int depth)
    {
        blanks();
        if (end())
            return;
        const char c = peek();
        if (c == '"' || c == '\'') {
            string();
        } else if (c == '[') {
            // An array is one level deeper than what holds it, and its place is the opening
            // bracket.
            check(depth + 1, here());
            step();
            for (;;) {
                space();
                if (end())
                    return;
                if (peek() == ']') {
                    step();
                    return;
                }
                // Commas are merely skipped; whether they stand where they should is for toml++ to
                // say.
                if (peek() == ',')
                    step();
                else
                    value(depth + 1);
            }
        } else if (c == '{') {
            // The brace adds no level itself, the keys inside do: in x = {a = {b = 1}} x is at 1,
            // a at 2 and b at 3.
            step();
            for (;;) {
                blanks();
                // A line end breaks off the table and is left for the caller, so an unclosed brace
                // does not swallow the lines below.
                if (end() || peek() == '\n')
                    return;
                if (peek() == '}') {
                    step();
                    return;
                }
                if (peek() == ',') {
                    step();
                    continue;
                }
                const int inner = key(depth);
                blanks();
                if (!end() && peek() == '=') {
                    step();
                    value(inner);
                } else if (!end() && peek() != '}' && peek() != ',') {
                    step();  // toml++ will say what is wrong
                }
            }
        } else {
            // A number, boolean, date or anything else unquoted. A date and time with a blank
            // between them count as two values in an array, which does no harm because depth is
            // all that matters here.
            const size_t from = i_;
            while (!end() && std::strchr(" \t,]}[{#\r\n", peek()) == nullptr)
                step();
            // Standing on a character that ends a bare value, such as a stray }, it would not move
            // and the array loop would not finish.
            if (i_ == from)
                step();
        }
    }

    std::string_view text_;
    size_t i_ = 0;
    toml::source_index line_ = 1, column_ = 1;
    std::optional<Open> open_;
};

// The parser's own description may quote a control character as it is (a newline among
// them): escaped, so that the error stays one line.
std::string oneLine(const std::string &text)
{
    std::string out;
    // Taken as unsigned, bytes from 0x80 up are not below 0x20, so UTF-8 text goes through
    // unchanged.
    for (unsigned char ch : text) {
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch < 0x20 || ch == 0x7f) {
            // Room for the four characters, as in \x1b, and the NUL.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// The beginning of an error line, as in "club.toml:12:5: ".
std::string position(const std::string &fileName, const toml::source_position &at)
{
    return fileName + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
}

} // namespace

bool parseLayout(std::string_view text, const std::string &fileName, int defaultModules, LayoutFile &out,
                 std::string *error, bool modulesGiven)
{
    // Has to run before toml::parse, whose recursion it guards. It stays in scope because the
    // handler below asks it for an open string.
    DepthScan scan(text);
    // error is written without a null test on every failing path, so it has to point to a string.
    if (const std::optional<toml::source_position> deep = scan.run()) {
        *error = position(fileName, *deep) + "keys and tables nested more than " + std::to_string(kMaxDepth) +
                 " deep";
        return false;
    }
    // Filled in place of out, so a failure halfway leaves the caller's layout as it was.
    LayoutFile file;
    try {
        toml::table root = toml::parse(text, std::string_view(fileName));
        readLayout(root, text, fileName, defaultModules, modulesGiven, file);
    } catch (const toml::parse_error &e) {
        // With the prefix cut, "Error while parsing key: ..." becomes "bad key: ...".
        std::string what(e.description());
        const std::string prefix = "Error while parsing ";
        if (what.compare(0, prefix.size(), prefix) == 0)
            what = "bad " + what.substr(prefix.size());
        // toml++ finds a string left open where its line or the text ends, and names a
        // control character or the end of the file: said as what it is, at its quote.
        const std::optional<DepthScan::Open> &open = scan.firstOpen();
        const toml::source_position &at = e.source().begin;
        // Both sides must agree: the parser speaks of a string, and it stopped where the scan saw
        // one run out, or both ran into the end of the text. For name = "Bob at column 1 the
        // parser stops at column 12, while the error names the quote at column 8.
        if (open && what.find("string") != std::string::npos &&
            ((open->end.line == at.line && open->end.column == at.column) ||
             (open->atEnd && what.find("end-of-file") != std::string::npos))) {
            *error = position(fileName, open->quote) + "unclosed quote: the string is not closed before the end of " +
                     (open->multiLine ? "the file" : open->atEnd ? "the file" : "its line");
            return false;
        }
        *error = position(fileName, at) + oneLine(what);
        return false;
    } catch (const Fault &f) {
        *error = position(fileName, f.at) + oneLine(f.what);
        return false;
    }
    out = std::move(file);
    return true;
}

bool readLayoutFile(const std::string &path, int defaultModules, LayoutFile &out, std::string *error,
                    bool modulesGiven)
{
    // O_CLOEXEC keeps the descriptor from being inherited by programs the process starts.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any byte has come; that is no error, so it is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // The message is built before close, which may change errno.
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // Checked after every block, so a source that does not end, such as a device, is given up
        // after at most one buffer beyond the limit.
        if (text.size() > kMaxFileBytes) {
            *error = path + ": longer than " + std::to_string(kMaxFileBytes) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return parseLayout(text, path, defaultModules, out, error, modulesGiven);
}

// The count of modules is passed in because the one in use may differ from the file's. An example
// is "2 modules in use; 1 train, 0 elements, 3 contacts named"; automations are added only when
// there are some.
std::string layoutSummary(const LayoutFile &file, int modulesInUse)
{
    auto count = [](size_t n, const char *one) {
        return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
    };
    return count(static_cast<size_t>(modulesInUse), "module") + " in use; " + count(file.trains.size(), "train") +
           ", " + count(file.elements.size(), "element") + ", " + count(file.contacts.size(), "contact") + " named" +
           (file.automations.empty() ? "" : ", " + count(file.automations.size(), "automation"));
}

} // namespace vantrod
