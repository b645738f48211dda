/*
 * Translates between WiThrottle's text lines and plain values, without touching a socket. Incoming
 * bytes pass through LineSplitter and each line through parseCommand; parseAddress and
 * parseTrainAction read the finer pieces of throttle commands. The other way, small builders
 * return lines without a line end, with train, turnout and route names passed through listName so
 * that they cannot break the framing. The last functions convert speeds and step counts. Only
 * LineSplitter keeps something between calls: the unfinished line.
 */
#include "withrottle_protocol.h"

#include <algorithm>

namespace vantrod::withrottle {

namespace {

bool digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits only; more than `most` is most + 1.
int number(std::string_view s, int most)
{
    // The text must have passed digits() already. Leaving as soon as n exceeds most keeps long
    // input from overflowing: "99999999999" with most 126 stops at 999 and returns 127.
    long long n = 0;
    for (char c : s) {
        n = n * 10 + (c - '0');
        if (n > most)
            return most + 1;
    }
    return static_cast<int>(n);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

} // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<Line> &out)
{
    for (char c : bytes) {
        // Either character ends a line, so "\r\n" yields one line: the second finds partial_ empty
        // and adds nothing. Blank lines vanish the same way.
        if (c == '\n' || c == '\r') {
            if (overlong_)
                out.push_back({"", true});
            else if (!partial_.empty())
                out.push_back({std::move(partial_), false});
            // Needed after the move too, since a moved-from string has unspecified content.
            partial_.clear();
            overlong_ = false;
            continue;
        }
        if (overlong_)
            continue;
        // A line of exactly kMaxLine bytes is still accepted. One byte more drops the text, and
        // the rest is skipped up to the line end, where a single overlong entry is reported.
        if (partial_.size() == kMaxLine) {
            overlong_ = true;
            std::string().swap(partial_);
            continue;
        }
        partial_ += c;
    }
    // clear() keeps the capacity, so the swap gives back the memory once nothing is pending.
    if (partial_.empty() && partial_.capacity() > 256)
        std::string().swap(partial_);
}

Command parseCommand(std::string_view line)
{
    // Returned as constructed for an empty, unknown or malformed line; kind is set only once a
    // form has matched.
    Command c;
    if (line.empty())
        return c;
    switch (line[0]) {
    case 'N':
        c.kind = Command::Kind::Name;
        c.text = std::string(line.substr(1));
        return c;
    case 'H':
        if (startsWith(line, "HU")) {
            c.kind = Command::Kind::HardwareId;
            c.text = std::string(line.substr(2));
        }
        return c;
    case '*':
        if (line == "*")
            c.kind = Command::Kind::Heartbeat;
        else if (line == "*+")
            c.kind = Command::Kind::HeartbeatOn;
        else if (line == "*-")
            c.kind = Command::Kind::HeartbeatOff;
        return c;
    case 'Q':
        if (line == "Q")
            c.kind = Command::Kind::Quit;
        return c;
    case 'P':
        if (line == "PPA0" || line == "PPA1") {
            c.kind = Command::Kind::Power;
            c.on = line[3] == '1';
        } else if (startsWith(line, "PTA") && line.size() > 4 &&
                   (line[3] == 'C' || line[3] == 'T' || line[3] == '2')) {
            c.kind = Command::Kind::Turnout;
            c.action = line[3];
            c.text = std::string(line.substr(4));
        } else if (startsWith(line, "PRA") && line.size() > 4 && (line[3] == '2' || line[3] == '4')) {
            c.kind = Command::Kind::Route;
            c.action = line[3];
            c.text = std::string(line.substr(4));
        }
        return c;
    case 'M': {
        // M<t><action><key><;><argument>
        if (line.size() < 3)
            return c;
        const char action = line[2];
        if (action != '+' && action != '-' && action != 'A' && action != 'S')
            return c;
        // "MTA*<;>V50" gives throttle 'T', action 'A', key "*" and argument "V50". A separator
        // right at index 3 would mean an empty key and is refused. The + 3 below relies on kPart
        // being three characters long.
        const size_t part = line.find(kPart, 3);
        if (part == std::string_view::npos || part == 3)
            return c;
        c.kind = Command::Kind::Throttle;
        c.throttle = line[1];
        c.action = action;
        c.key = std::string(line.substr(3, part - 3));
        c.argument = std::string(line.substr(part + 3));
        return c;
    }
    default:
        return c;
    }
}

std::optional<int> parseAddress(std::string_view text)
{
    // The letter is checked but not returned: "S3" and "L3" both give 3. Anything above 99999
    // comes back as 100000, so the caller has to check the range.
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 'L') || !digits(text.substr(1)))
        return std::nullopt;
    return number(text.substr(1), 99999);
}

TrainAction parseTrainAction(std::string_view a)
{
    using K = TrainAction::Kind;
    TrainAction t;
    if (a.empty())
        return t;
    const std::string_view rest = a.substr(1);
    switch (a[0]) {
    case 'V':
        // "-1" is tested first because digits() refuses the minus sign. V126 is the highest speed;
        // V127 is Bad, as number() returns 127 for it and for anything larger.
        if (rest == "-1") {
            t.kind = K::Halt;
        } else if (digits(rest) && number(rest, 126) <= 126) {
            t.kind = K::Speed;
            t.value = number(rest, 126);
        } else {
            t.kind = K::Bad;
        }
        return t;
    case 'X':
        t.kind = rest.empty() ? K::Halt : K::Unknown;
        return t;
    case 'I':
        t.kind = rest.empty() ? K::Idle : K::Unknown;
        return t;
    case 'R':
        if (digits(rest)) {
            t.kind = K::Direction;
            // Any number but zero counts as on: R0 is false, R1 and R7 are true.
            t.on = number(rest, 99999) != 0;
        } else {
            t.kind = K::Bad;
        }
        return t;
    case 'F':
    case 'f':
        // The first digit is the state and the rest the function number: F112 is function 12 on,
        // F05 is function 5 off. F169 is Bad because 69 exceeds 68.
        if (rest.size() >= 2 && (rest[0] == '0' || rest[0] == '1') && digits(rest.substr(1)) &&
            number(rest.substr(1), 68) <= 68) {
            t.kind = a[0] == 'F' ? K::Function : K::ForceFunction;
            t.on = rest[0] == '1';
            t.value = number(rest.substr(1), 68);
        } else {
            t.kind = K::Bad;
        }
        return t;
    case 'q':
        // A query not known here ends as Acknowledged, not as Unknown or Bad.
        if (rest == "V")
            t.kind = K::QuerySpeed;
        else if (rest == "R")
            t.kind = K::QueryDirection;
        else if (rest == "s")
            t.kind = K::QuerySteps;
        else
            t.kind = K::Acknowledged;
        return t;
    case 'r':
    case 'd':
        t.kind = rest.empty() ? K::Release : K::Unknown;
        return t;
    case 'm':
    case 's':
    case 'C':
    case 'c':
        t.kind = K::Acknowledged;
        return t;
    default:
        return t;
    }
}

std::string listName(std::string_view name)
{
    std::string out = oneLine(name, name.size());
    // Overwriting the middle character breaks a separator without changing the length: "a<:>b"
    // becomes "a< >b". The list framing depends on no name containing one.
    for (const char *sep : {kEntry, kField, kPart, "<:>"}) {
        for (size_t at = out.find(sep); at != std::string::npos; at = out.find(sep, at + 1))
            out[at + 1] = ' ';
    }
    return out;
}

std::string printable(std::string_view text, size_t most)
{
    std::string out;
    // Works byte by byte, so a two-byte UTF-8 letter becomes two question marks. The dots come on
    // top of most, so the result can be most + 3 long.
    for (size_t i = 0; i < text.size() && out.size() < most; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    if (text.size() > most)
        out += "...";
    return out;
}

std::string oneLine(std::string_view text, size_t most)
{
    std::string out(text.substr(0, most));
    // Bytes from 0x80 up are kept, which preserves UTF-8 text. Without the cast a signed char
    // would make them negative, and they would be blanked as control characters.
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

std::vector<std::string> startLines(const Start &s)
{
    std::vector<std::string> lines;
    lines.push_back("VN2.0");
    lines.push_back("HTvantrod");
    lines.push_back("Htvantrod " + s.version);
    // Sent even with no trains, as "RL0", whereas the turnout and route lists are left out when
    // empty.
    std::string roster = "RL" + std::to_string(s.roster.size());
    for (const Start::Train &t : s.roster)
        roster += std::string(kEntry) + listName(t.name) + kField + std::to_string(t.address) + kField + "S";
    lines.push_back(roster);
    lines.push_back(powerLine(s.power));
    lines.push_back(std::string("PTT") + kEntry + "Turnouts" + kField + "Turnout" + kEntry + "Closed" + kField +
                    "2" + kEntry + "Thrown" + kField + "4");
    if (!s.turnouts.empty()) {
        std::string list = "PTL";
        for (const Start::Turnout &t : s.turnouts)
            list += std::string(kEntry) + listName(t.id) + kField + listName(t.name) + kField +
                    std::to_string(t.state);
        lines.push_back(list);
    }
    if (!s.routes.empty()) {
        lines.push_back(std::string("PRT") + kEntry + "Routes" + kField + "Route" + kEntry + "Active" + kField + "2" +
                        kEntry + "Inactive" + kField + "4");
        std::string list = "PRL";
        for (const Start::Route &r : s.routes)
            list += std::string(kEntry) + listName(r.id) + kField + listName(r.name) + kField +
                    std::to_string(r.state);
        lines.push_back(list);
    }
    if (s.webPort)
        lines.push_back("PW" + std::to_string(*s.webPort));
    lines.push_back(heartbeatLine(s.heartbeatSeconds));
    return lines;
}

// An empty optional becomes PPA2, so an unknown power state is not shown as off.
std::string powerLine(std::optional<bool> power) { return power ? (*power ? "PPA1" : "PPA0") : "PPA2"; }
std::string turnoutLine(int state, const std::string &id) { return "PTA" + std::to_string(state) + listName(id); }
std::string routeLine(int state, const std::string &id) { return "PRA" + std::to_string(state) + listName(id); }
std::string heartbeatLine(int seconds) { return "*" + std::to_string(seconds); }
// The text goes in as it is, so the caller must keep line breaks out of it, for instance with
// oneLine().
std::string messageLine(const std::string &text) { return "HM" + text; }
std::string infoLine(const std::string &text) { return "Hm" + text; }

std::string throttleLine(char throttle, char what, const std::string &key, const std::string &rest)
{
    std::string line = "M";
    line += throttle;
    line += what;
    line += key;
    line += kPart;
    line += rest;
    return line;
}

std::string labels(const std::vector<std::string> &names)
{
    // Each name is followed by a separator, even an empty one, so later labels keep their
    // position.
    std::string out = kEntry;
    for (const std::string &n : names)
        out += listName(n) + kEntry;
    return out;
}

int phoneSpeed(int v, int vMax)
{
    if (v <= 0 || vMax <= 0)
        return 0;
    if (v >= vMax)
        return 126;
    // Rounds to the nearest by adding half the divisor: v 50 of vMax 120 is (12600 + 120) / 240 =
    // 53. The clamp keeps a moving train from showing as stopped: 1 of 300 would round to 0 and
    // becomes 1.
    const long long s = (static_cast<long long>(v) * 126 * 2 + vMax) / (2LL * vMax);
    return static_cast<int>(std::clamp(s, 1LL, 126LL));
}

int trainStep(int speed, int steps)
{
    if (speed <= 0 || steps <= 0)
        return 0;
    if (speed >= 126)
        return steps;
    // The reverse scaling, rounded alike: speed 60 with 28 steps is (3360 + 126) / 252 = 13. Speed
    // 1 would round to 0 and is raised to step 1, so only a speed of zero or less stops the train.
    const long long n = (static_cast<long long>(speed) * steps * 2 + 126) / (2LL * 126);
    return static_cast<int>(std::clamp(n, 1LL, static_cast<long long>(steps)));
}

int stepMode(int steps)
{
    switch (steps) {
    case 14:
        return 8;
    case 27:
        return 4;
    case 28:
        return 2;
    // Any count other than 14, 27 and 28 is reported as 1, for example 126 or 128.
    default:
        return 1;
    }
}

} // namespace vantrod::withrottle
