// The WiThrottle protocol as pure functions over lines: splitting the stream into
// lines, reading a phone's line, and writing the server's.
#ifndef VANTROD_WITHROTTLE_PROTOCOL_H
#define VANTROD_WITHROTTLE_PROTOCOL_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrod::withrottle {

inline constexpr const char *kEntry = "]\\[";  // between entries
inline constexpr const char *kField = "}|{";   // between an entry's fields
inline constexpr const char *kPart = "<;>";    // between the parts of a throttle command

// Bytes a line may have; a longer one is dropped whole.
inline constexpr size_t kMaxLine = 1024;
// Bytes of a phone's name kept (its N line), for the log.
inline constexpr size_t kMaxName = 64;

// Cuts a byte stream into lines ending in LF, CR or CR LF; empty lines are dropped.
class LineSplitter {
public:
    struct Line {
        std::string text;
        bool overlong = false;  // beyond kMaxLine: text is empty
    };
    // Appends the lines completed by bytes to out.
    void feed(std::string_view bytes, std::vector<Line> &out);
    size_t partial() const { return partial_.size(); }

private:
    std::string partial_;
    bool overlong_ = false;
};

// One line from a phone.
struct Command {
    enum class Kind {
        Unknown,       // not a command of the protocol (or one vantrod leaves alone)
        Name,          // N<name>: text
        HardwareId,    // HU<id>: text
        Heartbeat,     // *
        HeartbeatOn,   // *+
        HeartbeatOff,  // *-
        Quit,          // Q
        Power,         // PPA0/PPA1: on
        Turnout,       // PTA<C|T|2><id>: action, text
        Route,         // PRA<2|4><id>: action ('2' set, '4' inactive), text
        Throttle,      // M<t><action><key><;><argument>
    };
    Kind kind = Kind::Unknown;
    std::string text;
    bool on = false;
    char action = 0;       // Turnout: C, T, 2; Route: 2, 4; Throttle: + - A S
    char throttle = 0;     // Throttle: the letter
    std::string key;       // Throttle: S3, L341, *
    std::string argument;  // Throttle: after <;>
};
Command parseCommand(std::string_view line);

// S<n> or L<n>: n, at most 99999 (larger is 100000); nothing when it is neither.
std::optional<int> parseAddress(std::string_view text);

// The argument of a throttle command about its trains.
struct TrainAction {
    enum class Kind {
        Unknown,
        Speed,          // V0..V126: value
        Halt,           // V-1, X
        Idle,           // I
        Direction,      // R<n>: on (forward unless 0)
        Function,       // F<0|1><n>: on (pressed), value (the key)
        ForceFunction,  // f<0|1><n>: on, value
        QuerySpeed,     // qV
        QueryDirection, // qR
        QuerySteps,     // qs
        Release,        // r, d
        Acknowledged,   // m, s, C, c, and queries vantrod does not keep: taken, nothing done
        Bad,            // a V, R, F or f whose value is out of range or no number
    };
    Kind kind = Kind::Unknown;
    bool on = false;
    int value = 0;
};
TrainAction parseTrainAction(std::string_view argument);

// A name as the roster, turnout and route lists show it: the separators broken up and
// control characters made blanks, so that no name can split an entry or a line.
std::string listName(std::string_view name);
// Text from a phone as the log and the phone's messages show it: printable ASCII, the
// rest '?', at most `most` bytes ("..." after a longer one).
std::string printable(std::string_view text, size_t most);
// A text of the daemon's (a script's error, say) as one line: control characters made
// blanks, at most `most` bytes.
std::string oneLine(std::string_view text, size_t most);

// The lines of the start.
struct Start {
    struct Train {
        std::string name;
        int address = 0;
    };
    struct Turnout {
        std::string id;    // the key phones send back
        std::string name;
        int state = 1;     // 1 unknown, 2 closed, 4 thrown
    };
    struct Route {
        std::string id;    // the key phones send back
        std::string name;
        int state = 4;     // 2 active, 4 inactive
    };
    std::string version;
    std::vector<Train> roster;
    std::optional<bool> power;
    std::vector<Turnout> turnouts;
    std::vector<Route> routes;  // none: no route lines
    std::optional<int> webPort;
    int heartbeatSeconds = 10;
};
std::vector<std::string> startLines(const Start &start);

std::string powerLine(std::optional<bool> power);  // PPA0, PPA1, PPA2
std::string turnoutLine(int state, const std::string &id);  // PTA<state><id>
std::string routeLine(int state, const std::string &id);    // PRA<state><id>
std::string heartbeatLine(int seconds);  // *<seconds>
std::string messageLine(const std::string &text);  // HM<text>
std::string infoLine(const std::string &text);     // Hm<text>

// M<t><what><key><;><rest>
std::string throttleLine(char throttle, char what, const std::string &key, const std::string &rest);
// The function labels: ]\[label0]\[label1...]\[
std::string labels(const std::vector<std::string> &names);

// The speed 0..126 a phone shows for a setting v of vMax (rounded, any v > 0 at least 1),
// and the setting of steps for a phone's speed.
int phoneSpeed(int v, int vMax);
int trainStep(int speed, int steps);
// The speed-step mode code for a train of so many steps: 8 for 14, 2 for 28, 4 for 27,
// 1 (128) otherwise.
int stepMode(int steps);

} // namespace vantrod::withrottle

#endif
