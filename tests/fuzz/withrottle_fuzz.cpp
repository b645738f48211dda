// vantrod's WiThrottle lines, fed any bytes in any cuts: the splitter keeps every line
// within the limit and holds no more than one; every line read gives a command whose
// parts are in range, and every train action's values are what the protocol allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "withrottle_protocol.h"

namespace {

namespace wt = vantrod::withrottle;

void require(bool ok)
{
    if (!ok)
        std::abort();
}

void check(const std::string &line)
{
    require(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
    const wt::Command c = wt::parseCommand(line);
    if (c.kind == wt::Command::Kind::Throttle) {
        require(!c.key.empty() && c.key.find("<;>") == std::string::npos);
        require(c.action == '+' || c.action == '-' || c.action == 'A' || c.action == 'S');
        const wt::TrainAction a = wt::parseTrainAction(c.argument);
        if (a.kind == wt::TrainAction::Kind::Speed)
            require(a.value >= 0 && a.value <= 126);
        if (a.kind == wt::TrainAction::Kind::Function || a.kind == wt::TrainAction::Kind::ForceFunction)
            require(a.value >= 0 && a.value <= 68);
        if (std::optional<int> address = wt::parseAddress(c.key))
            require(*address >= 0 && *address <= 100000);
    }
    if (c.kind == wt::Command::Kind::Turnout)
        require(!c.text.empty() && (c.action == 'C' || c.action == 'T' || c.action == '2'));
    if (c.kind == wt::Command::Kind::Route)
        require(!c.text.empty() && (c.action == '2' || c.action == '4'));
    // What a name becomes in a list can never split an entry, a field or a line; nor can a
    // text of the daemon's sent as one line.
    const std::string listed = wt::listName(line);
    for (const char *sep : {wt::kEntry, wt::kField, wt::kPart})
        require(listed.find(sep) == std::string::npos);
    auto noControl = [](const std::string &text) {
        for (char ch : text)
            require(static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f);
    };
    noControl(listed);
    noControl(wt::oneLine(line, 400));
    require(wt::oneLine(line, 400).size() <= 400);
    require(wt::trainStep(static_cast<int>(line.size() % 130), 1 + static_cast<int>(line.size() % 128)) <= 128);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte cuts the rest into reads of 1-16 bytes, as a socket might.
    const size_t cut = 1 + data[0] % 16;
    wt::LineSplitter splitter;
    std::vector<wt::LineSplitter::Line> lines;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    for (size_t at = 0; at < rest.size(); at += cut) {
        lines.clear();
        splitter.feed(rest.substr(at, cut), lines);
        require(splitter.partial() <= wt::kMaxLine);
        for (const auto &l : lines) {
            require(l.overlong ? l.text.empty() : !l.text.empty() && l.text.size() <= wt::kMaxLine);
            if (!l.overlong)
                check(l.text);
        }
    }
    return 0;
}
