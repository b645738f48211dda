/*
 * Reads a TOML layout description into a LayoutFile and stops at the first fault it meets, giving
 * file, line and column for one in the content. The text is read whole with a size limit, scanned
 * for characters the parser must not see, parsed by toml++ and then checked section by section.
 * The checking functions throw a Fault, which parseLayout turns into the error text, so they must
 * run inside its try block. The caller's LayoutFile is replaced only when everything was accepted.
 */
#include "layout_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <unistd.h>

namespace vantrod {

// The pointer leads into the trains vector and is good only until that changes; the search is
// linear, and the reader lets no id occur twice.
const LayoutFile::Train *LayoutFile::train(int id) const
{
    for (const Train &t : trains)
        if (t.id == id)
            return &t;
    return nullptr;
}

const LayoutFile::Element *LayoutFile::element(int id) const
{
    for (const Element &e : elements)
        if (e.id == id)
            return &e;
    return nullptr;
}

const LayoutFile::Contact *LayoutFile::contact(int address) const
{
    for (const Contact &c : contacts)
        if (c.address == address)
            return &c;
    return nullptr;
}

namespace {

constexpr int kTrains = 80;
constexpr int kElements = 255;
constexpr int kModules = 16;
constexpr size_t kMaxFileBytes = 1 << 20;

// A fault at a place in the file.
struct Fault {
    toml::source_position at;
    std::string what;
};

[[noreturn]] void fail(const toml::source_region &where, std::string what)
{
    throw Fault{where.begin, std::move(what)};
}

std::string quoted(std::string_view key)
{
    return "'" + std::string(key) + "'";
}

// The keys of a table in the order they stand in the file (the table keeps them sorted).
std::vector<std::pair<const toml::key *, const toml::node *>> inFileOrder(const toml::table &table)
{
    // The pointers lead into the table, which must outlive the result.
    std::vector<std::pair<const toml::key *, const toml::node *>> entries;
    for (const auto &[key, node] : table)
        entries.emplace_back(&key, &node);
    // Lines alone would not do: the keys of an inline table such as {id = 1, name = "a"} share a
    // line, and there the column decides.
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        const toml::source_position &x = a.first->source().begin, &y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return entries;
}

int integer(const toml::node &node, const std::string &what, long long low, long long high)
{
    const auto *value = node.as_integer();
    // The range is checked on the 64-bit value, before the cast could cut it down. A float such as
    // 3.0 is no integer here and is refused as well.
    if (value == nullptr || value->get() < low || value->get() > high)
        fail(node.source(), what + " must be an integer " + std::to_string(low) + "-" + std::to_string(high));
    return static_cast<int>(value->get());
}

std::string name(const toml::node &node, const std::string &what)
{
    const auto *value = node.as_string();
    if (value == nullptr)
        fail(node.source(), what + " must be a string");
    const std::string &text = value->get();
    if (text.empty())
        fail(node.source(), what + " must not be empty");
    // Counted in bytes, so a name with characters beyond ASCII reaches the limit with fewer
    // characters.
    if (text.size() > LayoutFile::kMaxName)
        fail(node.source(), what + " is longer than " + std::to_string(LayoutFile::kMaxName) + " bytes");
    // Unsigned, because a UTF-8 byte from 0x80 up would be negative in a signed char and count as
    // below 0x20.
    for (unsigned char ch : text)
        if (ch < 0x20 || ch == 0x7f)
            fail(node.source(), what + " must not hold control characters");
    return text;
}

// Each entry of an array of tables ([[train]] or train = [{...}]), checked against the
// keys it may have.
template <typename Entry>
void eachEntry(const toml::node &node, const char *section, std::initializer_list<const char *> keys, Entry entry)
{
    // A single [train] table is not an array and ends here; an empty array passes and yields no
    // entries.
    const toml::array *array = node.as_array();
    if (array == nullptr)
        fail(node.source(), std::string(section) + " must be an array of tables ([[" + section + "]])");
    for (const toml::node &item : *array) {
        const toml::table *table = item.as_table();
        if (table == nullptr)
            fail(item.source(), std::string("each ") + section + " must be a table");
        // Keys are checked before the entry is read, so a misspelt name is reported as an unknown
        // key and not as a missing name.
        for (const auto &entry : inFileOrder(*table)) {
            const toml::key &key = *entry.first;
            if (std::find_if(keys.begin(), keys.end(), [&](const char *k) { return key.str() == k; }) ==
                keys.end())
                fail(key.source(), "unknown key " + quoted(key.str()) + " in " + section);
        }
        entry(*table);
    }
}

const toml::node &required(const toml::table &table, const char *key, const std::string &what)
{
    const toml::node *node = table.get(key);
    // A missing key has no place of its own, so the fault points at the table.
    if (node == nullptr)
        fail(table.source(), what + " has no " + key);
    return *node;
}

std::string where(const toml::table &table)
{
    return "line " + std::to_string(table.source().begin.line);
}

void readTrains(const toml::node &node, LayoutFile &out, std::map<int, std::string> &seen)
{
    eachEntry(node, "train", {"id", "name", "steps"}, [&](const toml::table &t) {
        LayoutFile::Train train;
        const toml::node &id = required(t, "id", "a train");
        train.id = integer(id, "a train's id", 1, kTrains);
        auto [it, fresh] = seen.emplace(train.id, where(t));
        if (!fresh)
            fail(id.source(), "train " + std::to_string(train.id) + " is already named at " + it->second);
        train.name = name(required(t, "name", "train " + std::to_string(train.id)), "a train's name");
        if (const toml::node *steps = t.get("steps"))
            train.steps = integer(*steps, "steps", 1, LayoutFile::kMaxSteps);
        out.trains.push_back(std::move(train));
    });
}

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
        // Each kind has its own word for the position: straight on a signal fails with "a signal
        // has no straight position (it is green)".
        if (const toml::node *wrong = t.get(other))
            fail(wrong->source(), std::string("a ") + (turnout ? "turnout" : "signal") + " has no " + other +
                                      " position (it is " + own + ")");
        if (const toml::node *position = t.get(own))
            element.straight = integer(*position, own, 0, 1);
        out.elements.push_back(std::move(element));
    });
}

void readContacts(const toml::node &node, int modules, LayoutFile &out, std::map<int, std::string> &seen)
{
    eachEntry(node, "contact", {"address", "module", "contact", "name", "active_ms", "inactive_ms"},
              [&](const toml::table &t) {
                  LayoutFile::Contact contact;
                  const toml::node *address = t.get("address");
                  const toml::node *module = t.get("module");
                  const toml::node *number = t.get("contact");
                  const toml::node *at = address;
                  if (address != nullptr) {
                      if (module != nullptr || number != nullptr)
                          fail((module != nullptr ? module : number)->source(),
                               "a contact has an address or a module and contact, not both");
                      // Without modules the range below would read 1-0, so this case gets its own
                      // message.
                      if (modules == 0)
                          fail(address->source(), "no contacts: there are no modules");
                      contact.address = integer(*address, "address", 1, modules * 16);
                  } else if (module != nullptr || number != nullptr) {
                      if (module == nullptr || number == nullptr)
                          fail(t.source(), std::string("a contact with a ") +
                                               (module != nullptr ? "module needs its contact" : "contact needs its module"));
                      if (modules == 0)
                          fail(module->source(), "no contacts: there are no modules");
                      // Modules count from 0 and contacts from 1: module 1, contact 3 gives 1 * 16
                      // + 3 = 19, which clashes with an entry that says address = 19.
                      contact.address = integer(*module, "module", 0, modules - 1) * 16 +
                                        integer(*number, "contact", 1, 16);
                      // A duplicate is then shown at a key that the entry really has, as address
                      // is null here.
                      at = module;
                  } else {
                      fail(t.source(), "a contact needs an address, or a module and contact");
                  }
                  auto [it, fresh] = seen.emplace(contact.address, where(t));
                  if (!fresh)
                      fail(at->source(),
                           "contact " + std::to_string(contact.address) + " is already named at " + it->second);
                  contact.name = name(required(t, "name", "contact " + std::to_string(contact.address)),
                                      "a contact's name");
                  const long long maxDelay = LayoutFile::kMaxDelayMs;
                  if (const toml::node *ms = t.get("active_ms"))
                      contact.activeMs = static_cast<unsigned>(integer(*ms, "active_ms", 0, maxDelay));
                  if (const toml::node *ms = t.get("inactive_ms"))
                      contact.inactiveMs = static_cast<unsigned>(integer(*ms, "inactive_ms", 0, maxDelay));
                  out.contacts.push_back(std::move(contact));
              });
}

void readLayout(const toml::table &root, int defaultModules, LayoutFile &out)
{
    // All top-level keys are checked before any section is read, so an unknown one is reported
    // ahead of a fault inside a section above it.
    const auto entries = inFileOrder(root);
    for (const auto &[key, node] : entries) {
        const std::string_view k = key->str();
        if (k != "modules" && k != "train" && k != "element" && k != "contact")
            fail(key->source(), "unknown key " + quoted(k));
    }
    int modules = defaultModules;
    // Read ahead of the sections, because the range of contact addresses depends on it.
    // out.modules is set only when the file names a count; the default serves the range check
    // alone.
    if (const toml::node *node = root.get("modules")) {
        modules = integer(*node, "modules", 0, kModules);
        out.modules = modules;
    }
    // One map per kind, as ids need to be unique only within it: train 5 and element 5 may both
    // exist.
    std::map<int, std::string> trains, elements, contacts;
    // In the file's order, so that the first fault is the one reported.
    for (const auto &[key, node] : entries) {
        if (key->str() == "train")
            readTrains(*node, out, trains);
        else if (key->str() == "element")
            readElements(*node, out, elements);
        else if (key->str() == "contact")
            readContacts(*node, modules, out, contacts);
    }
}

// TOML has characters beyond ASCII only in strings and comments. The toml++ of Debian 12
// (3.3) reaches an unreachable point (undefined behaviour) where it asks whether some of
// them elsewhere are whitespace, so such a character is refused before it sees the text.
// A quote opens a string only where TOML has one (a key or a value: at the start of a
// line or after = [ { , or .); anywhere else it is no string to toml++ either, which
// then reads on over what follows. The place of the first, if any; columns count
// characters, as toml++'s do.
std::optional<toml::source_position> beyondAsciiOutsideStrings(std::string_view text)
{
    enum class In { Nothing, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Nothing;
    toml::source_position at{1, 1};
    // Starts as a newline because the beginning of the text is also the beginning of a line.
    char last = '\n';  // the last character outside strings and comments but blanks
    auto starts = [&](size_t i, const char *what) { return text.compare(i, std::strlen(what), what) == 0; };
    // Steps over byte i: the position moves on where a character begins.
    auto step = [&](size_t i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        if (ch == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((ch & 0xC0) != 0x80) {
            // Continuation bytes (10xxxxxx) do not count: a two-byte character moves the column by
            // one.
            ++at.column;
        }
    };
    // step(i) runs before ++i, so outside strings and comments at gives the place of the byte now
    // looked at.
    for (size_t i = 0; i < text.size(); step(i), ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        switch (in) {
        case In::Nothing:
            if (ch >= 0x80)
                return at;
            // Blanks leave last unchanged, so in key = "a" the quote still sees the equals sign.
            if (ch == ' ' || ch == '\t')
                break;
            // The test for '\0' is needed because strchr also finds the terminator of its list,
            // and a quote after a NUL byte in the text would then seem to open a string.
            if (ch == '#') {
                in = In::Comment;
            } else if ((ch == '"' || ch == '\'') && last != '\0' && std::strchr("\n=[{,.", last) != nullptr) {
                if (starts(i, "\"\"\"") || starts(i, "'''")) {
                    in = ch == '"' ? In::MultiBasic : In::MultiLiteral;
                    // Skips two of the three opening quotes, and the loop skips the third. Without
                    // this, the empty string """""" would seem to close on its second quote.
                    step(i++);
                    step(i++);
                } else {
                    in = ch == '"' ? In::Basic : In::Literal;
                }
            }
            last = static_cast<char>(ch);
            break;
        case In::Comment:
            if (ch == '\n') {
                in = In::Nothing;
                last = '\n';
            }
            break;
        case In::Basic:
        case In::MultiBasic:
            // An escaped quote must not close the string. A newline is not skipped, since it ends
            // a single-line string even after a backslash.
            if (ch == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                step(i++);  // and what it escapes
            } else if (in == In::Basic ? ch == '"' || ch == '\n' : starts(i, "\"\"\"")) {
                while (in == In::MultiBasic && i + 1 < text.size() && text[i + 1] == '"')
                    step(i++);  // a closing run of up to five: the last three close
                // A closing quote left here keeps a quote right after it from opening a string,
                // while a newline, which ends an unfinished one, allows it.
                last = static_cast<char>(ch);
                in = In::Nothing;
            }
            break;
        case In::Literal:
        case In::MultiLiteral:
            // Literal strings know no escapes, so a backslash here is an ordinary character.
            if (in == In::Literal ? ch == '\'' || ch == '\n' : starts(i, "'''")) {
                while (in == In::MultiLiteral && i + 1 < text.size() && text[i + 1] == '\'')
                    step(i++);
                last = static_cast<char>(ch);
                in = In::Nothing;
            }
            break;
        }
    }
    return std::nullopt;
}

// The parser's own description may quote a control character as it is (a newline among
// them): escaped, so that the error stays one line.
std::string oneLine(const std::string &text)
{
    std::string out;
    for (unsigned char ch : text) {
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch < 0x20 || ch == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

std::string position(const std::string &fileName, const toml::source_position &at)
{
    return fileName + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
}

} // namespace

bool parseLayout(std::string_view text, const std::string &fileName, int defaultModules, LayoutFile &out,
                 std::string *error)
{
    // error is written only on failure, and must not be null then.
    LayoutFile file;
    if (const auto at = beyondAsciiOutsideStrings(text)) {
        *error = position(fileName, *at) + "a character beyond ASCII outside a string or comment";
        return false;
    }
    try {
        toml::table root = toml::parse(text, std::string_view(fileName));
        readLayout(root, defaultModules, file);
    } catch (const toml::parse_error &e) {
        std::string what(e.description());
        // "Error while parsing key: ..." becomes "bad key: ..."; a description that begins
        // otherwise keeps its wording.
        const std::string prefix = "Error while parsing ";
        if (what.compare(0, prefix.size(), prefix) == 0)
            what = "bad " + what.substr(prefix.size());
        *error = position(fileName, e.source().begin) + oneLine(what);
        return false;
    } catch (const Fault &f) {
        *error = position(fileName, f.at) + oneLine(f.what);
        return false;
    }
    out = std::move(file);
    return true;
}

bool readLayoutFile(const std::string &path, int defaultModules, LayoutFile &out, std::string *error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // The message is built before close, which may itself change errno.
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // 0 means the end of the file; an empty file gives an empty text, which is a valid layout
        // without entries.
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // Checked as the text grows, so reading stops at most one buffer past the limit even when
        // the source has no end; exactly 1048576 bytes still pass.
        if (text.size() > kMaxFileBytes) {
            *error = path + ": longer than " + std::to_string(kMaxFileBytes) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return parseLayout(text, path, defaultModules, out, error);
}

} // namespace vantrod
