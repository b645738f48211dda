// The layout file (TOML): the module count, the names and settings of trains,
// elements and contacts, and the track diagram. Read once at start; a file with anything wrong in it, an
// unknown key among them, is refused as a whole with "FILE:line:column: what".
#ifndef VANTROD_LAYOUT_FILE_H
#define VANTROD_LAYOUT_FILE_H

#include "layout/diagram.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrod {

struct LayoutFile {
    static constexpr size_t kMaxName = 64;           // bytes of UTF-8
    static constexpr unsigned kMaxDelayMs = 60000;   // a debounce delay
    static constexpr int kMaxSteps = 128;            // a throttle's speed steps

    struct Train {
        int id = 0;                   // 1..80
        std::string name;
        std::optional<int> steps;     // the steps a throttle shows, 1..kMaxSteps
    };
    enum class Kind { Turnout, Signal };
    struct Element {
        int id = 0;                   // 1..255
        std::string name;
        Kind kind = Kind::Turnout;
        int straight = 0;             // the position (0 or 1) that is "straight" (a turnout) or "green" (a signal)
    };
    struct Contact {
        int address = 0;              // 1..16 * modules: module * 16 + contact
        std::string name;
        std::optional<unsigned> activeMs, inactiveMs;  // debounce; unset: the daemon's own
    };

    struct Automation {
        std::string name;             // unique in the file
        std::string file;             // the script's path as the file gives it
        std::string path;             // the same from the layout file's folder
        bool autostart = false;       // started by the daemon once its line is up
    };

    std::optional<int> modules;       // 1..16
    std::vector<Train> trains;        // in the file's order
    std::vector<Element> elements;
    std::vector<Contact> contacts;
    std::optional<Diagram> diagram;   // [diagram]: the track as the panel draws it
    std::vector<Automation> automations;  // [[automation]]: Lua scripts the daemon runs

    const Train *train(int id) const { return find(trains, [id](const Train &t) { return t.id == id; }); }
    const Element *element(int id) const { return find(elements, [id](const Element &e) { return e.id == id; }); }
    const Contact *contact(int address) const
    {
        return find(contacts, [address](const Contact &c) { return c.address == address; });
    }

private:
    template <typename T, typename Match>
    static const T *find(const std::vector<T> &list, Match match)
    {
        for (const T &item : list)
            if (match(item))
                return &item;
        return nullptr;
    }
};

// Parses text; fileName goes at the head of the error, and an automation's file is
// found from its folder (it must be a readable regular file there). Contact addresses are checked
// against the module count in use: defaultModules where the file gives none, or where
// modulesGiven (the command line's count, which counts over the file's). On failure
// *error is "fileName:line:column: what is wrong" for the first fault in the file.
bool parseLayout(std::string_view text, const std::string &fileName, int defaultModules, LayoutFile &out,
                 std::string *error, bool modulesGiven = false);
// Reads and parses a file; an unreadable file is "path: reason".
bool readLayoutFile(const std::string &path, int defaultModules, LayoutFile &out, std::string *error,
                    bool modulesGiven = false);
// What a file named, for the log: "2 modules in use; 3 trains, 4 elements, 5 contacts named"
// (and ", 2 automations" where it names any).
std::string layoutSummary(const LayoutFile &file, int modulesInUse);

} // namespace vantrod

#endif
