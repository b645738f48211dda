/*
 * Translates between SRCP text and the daemon's own types, keeping no state between calls. Lines
 * before GO go through parseHandshake(); later ones go through parseRequest(), which checks verb,
 * bus and group and then hands the remaining words to one parser per group. The first check that
 * fails decides the error code, so the order of the checks is part of the behaviour clients see.
 * The formatting functions build reply bodies without a stamp, and line() adds the stamp and the
 * line end.
 */
#include "srcp/srcp_protocol.h"

#include <algorithm>
#include <cstdio>

namespace vantrod::srcp {

namespace {

using Words = std::vector<std::string_view>;

// A decimal integer in int range, optional leading minus.
bool toInt(std::string_view word, int &out)
{
    // 11 characters fit -2147483648, the longest int, and keep the sum below far from overflowing
    // a long long. Leading zeros count towards the length, so a 12-character 000000000001 is
    // refused.
    if (word.empty() || word.size() > 11)
        return false;
    size_t i = 0;
    bool negative = false;
    if (word[0] == '-') {
        negative = true;
        i = 1;
        if (word.size() == 1)
            return false;
    }
    long long value = 0;
    for (; i < word.size(); ++i) {
        char c = word[i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (negative)
        value = -value;
    // The length check alone lets 2147483648 through; it is stopped here. On failure out keeps its
    // old value.
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

bool inRange(std::string_view word, int low, int high, int &out)
{
    // out is written even when the number is outside the limits, so callers must drop it on false.
    // With high below low, as for contacts on a layout that has none, every word is refused.
    return toInt(word, out) && out >= low && out <= high;
}

bool isVerb(std::string_view w)
{
    // RESET and VERIFY count as verbs so that parseRequest() can answer them with 423 instead of
    // 410.
    return w == "GET" || w == "SET" || w == "CHECK" || w == "INIT" || w == "TERM" || w == "WAIT" ||
           w == "RESET" || w == "VERIFY";
}

// SRCP's device groups; the ones a bus does not carry give 422, other words 421.
bool isGroup(std::string_view w)
{
    return w == "GL" || w == "GA" || w == "FB" || w == "POWER" || w == "SM" || w == "GM" || w == "TIME" ||
           w == "LOCK" || w == "SESSION" || w == "SERVER" || w == "DESCRIPTION";
}

Parsed fail(int code)
{
    // A fresh Parsed, so fields already filled in by a group parser do not leave with the error.
    Parsed p;
    p.code = code;
    return p;
}

// An INIT word relayed to other sessions: short, printable ASCII.
bool relayable(std::string_view w)
{
    // Both bounds are needed for bytes above 0x7F: where char is signed they are negative and fail
    // the first, where it is unsigned they fail the second. Blanks and control characters fail
    // too, so a relayed word cannot split a line.
    return !w.empty() && w.size() <= kMaxInitWord &&
           std::all_of(w.begin(), w.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// INIT's protocol and parameters (args from index 1); 0 when they may be kept.
int initWordsCheck(const Words &args)
{
    // The 2 stands for address and protocol. With 8 parameters that makes 10 words; an eleventh
    // gives 418.
    if (args.size() > 2 + kMaxInitParams)
        return kListTooLong;
    // Starts at 1 because the address in args[0] is the caller's to check.
    for (size_t i = 1; i < args.size(); ++i)
        if (!relayable(args[i]))
            return kWrongValue;
    return 0;
}

// Arguments after "<VERB> <bus> <GROUP>" must number between low and high.
int countCheck(size_t count, size_t low, size_t high)
{
    if (count < low)
        return kListTooShort;
    if (count > high)
        return kListTooLong;
    return 0;
}

Parsed parseServerBus(std::string_view verb, std::string_view group, const Words &args)
{
    Parsed p;
    Request &r = p.request;
    if (group == "DESCRIPTION") {
        // The verb is judged before the word count, so SET 0 DESCRIPTION X gives 423, not 418.
        if (verb != "GET")
            return fail(kUnsupportedOperation);
        if (int c = countCheck(args.size(), 0, 0))
            return fail(c);
        r.op = Request::GetServerDescription;
    } else if (group == "SERVER") {
        if (verb == "GET")
            r.op = Request::GetServer;
        else if (verb == "TERM")
            r.op = Request::TermServer;
        else
            return fail(kUnsupportedOperation);
        if (int c = countCheck(args.size(), 0, 0))
            return fail(c);
    } else if (group == "SESSION") {
        if (verb != "TERM")
            return fail(kUnsupportedOperation);
        if (int c = countCheck(args.size(), 0, 1))
            return fail(c);
        r.op = Request::TermSession;
        // Without an id addr stays 0, which the handler reads as the asking session. An explicit 0
        // is refused, so the two cannot be confused.
        if (!args.empty() && !inRange(args[0], 1, INT32_MAX, r.addr))
            return fail(kWrongValue);
    } else {
        return fail(kUnsupportedDeviceGroup);
    }
    return p;
}

Parsed parsePower(std::string_view verb, const Words &args)
{
    Parsed p;
    Request &r = p.request;
    if (verb == "GET") {
        if (int c = countCheck(args.size(), 0, 0))
            return fail(c);
        r.op = Request::GetPower;
    } else if (verb == "SET" || verb == "CHECK") {
        // Only the first word is examined; words after ON or OFF are accepted and dropped.
        if (args.empty())
            return fail(kListTooShort);
        if (args[0] != "ON" && args[0] != "OFF")
            return fail(kWrongValue);
        r.op = Request::SetPower;
        // SET and CHECK share one op and one validation; the flag alone tells the handler not to
        // act.
        r.check = verb == "CHECK";
        r.on = args[0] == "ON";
    } else if (verb == "INIT") {
        r.op = Request::InitPower;
    } else if (verb == "TERM") {
        if (int c = countCheck(args.size(), 0, 0))
            return fail(c);
        r.op = Request::TermPower;
    } else {
        return fail(kUnsupportedOperation);
    }
    return p;
}

Parsed parseGl(std::string_view verb, const Words &args)
{
    Parsed p;
    Request &r = p.request;
    if (verb == "INIT") {
        // Address and protocol are required, parameters are optional. The address is checked
        // before the other words, so a bad address gives 412 even when the list is also too long.
        if (args.size() < 2)
            return fail(kListTooShort);
        if (!inRange(args[0], 1, LayoutModel::kTrains, r.addr))
            return fail(kWrongValue);
        if (int c = initWordsCheck(args))
            return fail(c);
        r.op = Request::InitGl;
        // The words are views into the request line; copying them into strings lets the Request
        // outlive that line.
        r.protocol = std::string(args[1]);
        for (size_t i = 2; i < args.size(); ++i)
            r.params.emplace_back(args[i]);
    } else if (verb == "SET" || verb == "CHECK") {
        // Address, drive mode, v, vMax and at least one function make 5 words; with 128 functions
        // the limit is 132.
        if (args.size() < 5)
            return fail(kListTooShort);
        if (args.size() > 4 + kMaxFunctions)
            return fail(kListTooLong);
        r.op = Request::SetGl;
        r.check = verb == "CHECK";
        // The comparison of v with vMax must stay last, since both are parsed by then. SET 1 GL 3
        // 1 40 100 1 0 gives address 3, drive mode 1, v 40 of 100 and functions on, off; with v
        // 120 it gives 412. Both may be 0.
        if (!inRange(args[0], 1, LayoutModel::kTrains, r.addr) || !inRange(args[1], 0, 2, r.driveMode) ||
            !inRange(args[2], 0, INT32_MAX, r.v) || !inRange(args[3], 0, INT32_MAX, r.vMax) ||
            r.v > r.vMax)
            return fail(kWrongValue);
        for (size_t i = 4; i < args.size(); ++i) {
            int f;
            if (!inRange(args[i], 0, 1, f))
                return fail(kWrongValue);
            r.functions.push_back(f == 1);
        }
    } else if (verb == "GET" || verb == "TERM") {
        if (int c = countCheck(args.size(), 1, 1))
            return fail(c);
        if (!inRange(args[0], 1, LayoutModel::kTrains, r.addr))
            return fail(kWrongValue);
        r.op = verb == "GET" ? Request::GetGl : Request::TermGl;
    } else {
        return fail(kUnsupportedOperation);
    }
    return p;
}

Parsed parseGa(std::string_view verb, const Words &args)
{
    Parsed p;
    Request &r = p.request;
    if (verb == "INIT") {
        if (args.size() < 2)
            return fail(kListTooShort);
        if (!inRange(args[0], 1, LayoutModel::kElements, r.addr))
            return fail(kWrongValue);
        // Only the protocol is kept and therefore checked; words after it are not looked at.
        if (!relayable(args[1]))
            return fail(kWrongValue);
        r.op = Request::InitGa;
        r.protocol = std::string(args[1]);
    } else if (verb == "SET" || verb == "CHECK") {
        if (int c = countCheck(args.size(), 4, 4))
            return fail(c);
        r.op = Request::SetGa;
        r.check = verb == "CHECK";
        // A delay of -1 is a valid value with a meaning of its own in the SetGa handler, so the
        // lower limit is not 0.
        if (!inRange(args[0], 1, LayoutModel::kElements, r.addr) || !inRange(args[1], 0, 1, r.port) ||
            !inRange(args[2], 0, 1, r.value) || !inRange(args[3], -1, INT32_MAX, r.delay))
            return fail(kWrongValue);
    } else if (verb == "GET") {
        if (int c = countCheck(args.size(), 2, 2))
            return fail(c);
        r.op = Request::GetGa;
        if (!inRange(args[0], 1, LayoutModel::kElements, r.addr) || !inRange(args[1], 0, 1, r.port))
            return fail(kWrongValue);
    } else if (verb == "TERM") {
        if (int c = countCheck(args.size(), 1, 1))
            return fail(c);
        r.op = Request::TermGa;
        if (!inRange(args[0], 1, LayoutModel::kElements, r.addr))
            return fail(kWrongValue);
    } else {
        return fail(kUnsupportedOperation);
    }
    return p;
}

Parsed parseFb(std::string_view verb, const Words &args, int contactCount)
{
    Parsed p;
    Request &r = p.request;
    if (verb == "GET") {
        if (int c = countCheck(args.size(), 1, 1))
            return fail(c);
        r.op = Request::GetFb;
        // The limit comes from the running layout, unlike the fixed ones for trains and elements.
        if (!inRange(args[0], 1, contactCount, r.addr))
            return fail(kWrongValue);
    } else if (verb == "WAIT") {
        if (int c = countCheck(args.size(), 3, 3))
            return fail(c);
        r.op = Request::WaitFb;
        // A timeout of 0 is valid. The awaited value goes into the same field that SET GA uses.
        if (!inRange(args[0], 1, contactCount, r.addr) || !inRange(args[1], 0, 1, r.value) ||
            !inRange(args[2], 0, INT32_MAX, r.timeout))
            return fail(kWrongValue);
    } else {
        return fail(kUnsupportedOperation);
    }
    return p;
}

Parsed parseLayoutDescription(std::string_view verb, const Words &args)
{
    Parsed p;
    Request &r = p.request;
    if (verb != "GET")
        return fail(kUnsupportedOperation);
    // No words asks for the whole layout, two for one device. A lone GL or GA is too short and
    // gives 419.
    if (args.empty()) {
        r.op = Request::GetLayoutDescription;
        return p;
    }
    if (int c = countCheck(args.size(), 2, 2))
        return fail(c);
    if (args[0] == "GL") {
        r.gl = true;
        if (!inRange(args[1], 1, LayoutModel::kTrains, r.addr))
            return fail(kWrongValue);
    } else if (args[0] == "GA") {
        if (!inRange(args[1], 1, LayoutModel::kElements, r.addr))
            return fail(kWrongValue);
    } else {
        // A real group that has no devices to describe here, such as FB, gives 422; a word that is
        // no group at all gives 421.
        return fail(isGroup(args[0]) ? kUnsupportedDeviceGroup : kUnsupportedDevice);
    }
    r.op = Request::GetDeviceDescription;
    return p;
}

// The texts of the error codes, as the protocol names them; any other code is an
// unspecified error.
struct CodeText {
    int code;
    const char *text;
};

// A new code needs a row here as well as its enumerator, or error() sends it with the fallback
// text.
constexpr CodeText kErrorTexts[] = {
    {kUnsupportedProtocol, "unsupported protocol"},
    {kUnsupportedConnectionMode, "unsupported connection mode"},
    {kInsufficientData, "insufficient data"},
    {kUnknownCommand, "unknown command"},
    {kUnknownValue, "unknown value"},
    {kWrongValue, "wrong value"},
    {kTemporarilyProhibited, "temporarily prohibited"},
    {kDeviceLocked, "device locked"},
    {kForbidden, "forbidden"},
    {kNoData, "no data"},
    {kTimeout, "timeout"},
    {kListTooLong, "list too long"},
    {kListTooShort, "list too short"},
    {kUnsupportedDeviceProtocol, "unsupported device protocol"},
    {kUnsupportedDevice, "unsupported device"},
    {kUnsupportedDeviceGroup, "unsupported device group"},
    {kUnsupportedOperation, "unsupported operation"},
    {kDeviceReinitialized, "device reinitialized"},
    {kNotSupported, "not supported"},
    {kUnspecifiedError, "unspecified error"},
    {kOutOfResources, "out of resources"},
};

} // namespace

std::string error(int code)
{
    // Stands unless a row matches: 416 becomes "416 ERROR no data", while 450, which has no row,
    // becomes "450 ERROR unspecified error".
    const char *text = "unspecified error";
    for (const CodeText &c : kErrorTexts) {
        if (c.code == code)
            text = c.text;
    }
    return std::to_string(code) + " ERROR " + text;
}

// The words point into the caller's text, which must stay alive and unchanged while they are in
// use.
std::vector<std::string_view> splitWords(std::string_view line)
{
    // Lines ended by CR LF still carry the CR once the LF is cut off; left in place it would stick
    // to the last word, and "GO" would not match.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        // Blanks at the end leave an empty run, which must not become a word: " GET  1 " yields
        // just GET and 1.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string stamp(int64_t unixMillis)
{
    // Clamped because a negative remainder would put a minus sign after the point.
    if (unixMillis < 0)
        unixMillis = 0;
    char text[32];
    // The milliseconds are padded to three digits: 1500007 becomes 1500.007. The longest result is
    // 20 characters, well within the buffer.
    std::snprintf(text, sizeof text, "%lld.%03d", static_cast<long long>(unixMillis / 1000),
                  static_cast<int>(unixMillis % 1000));
    return text;
}

std::string line(int64_t unixMillis, std::string_view body)
{
    std::string out = stamp(unixMillis);
    // The 2 covers the blank and the LF. The body must hold no LF itself, or the client would read
    // two lines.
    out.reserve(out.size() + body.size() + 2);
    out += ' ';
    out += body;
    out += '\n';
    return out;
}

std::string welcome(std::string_view version)
{
    std::string out = "vantrod ";
    out += version;
    out += "; SRCP 0.8.4; SRCPOTHER 0.8.3\n";
    return out;
}

namespace {

// RFC 9110's tchar.
bool isTokenChar(char c)
{
    // Spelled-out ASCII ranges keep the answer independent of the locale.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view w)
{
    // The empty test matters, since all_of() is true for no characters; without it a line that
    // starts with a colon would pass as a header.
    return !w.empty() && std::all_of(w.begin(), w.end(), isTokenChar);
}

} // namespace

bool looksLikeHttp(std::string_view text)
{
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    size_t colon = text.find(':');
    // Host: x passes because Host is a token. In GET /a:b HTTP/1.1 the text before the colon holds
    // a blank and a slash, so the line goes on to the request-line test below.
    if (colon != std::string_view::npos && isToken(text.substr(0, colon)))
        return true;  // a header
    Words w = splitWords(text);
    if (w.size() != 3 || !isToken(w[0]))
        return false;
    std::string_view version = w[2];
    // The length test guards version[5], the digit after the slash.
    return version.size() > 5 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9';
}

Handshake parseHandshake(std::string_view text)
{
    Words w = splitWords(text);
    Handshake h;
    // Tested ahead of the SRCP forms, so a line whose text before the first colon is a token
    // counts as HTTP whatever follows.
    if (looksLikeHttp(text)) {
        h.kind = Handshake::Http;
        return h;
    }
    auto err = [&](int code) {
        h.kind = Handshake::Error;
        h.code = code;
        return h;
    };
    if (w.size() == 1 && w[0] == "GO") {
        h.kind = Handshake::Go;
        return h;
    }
    // Two words are enough to recognise the command, so a faulty rest gets the specific 400 and
    // not the general 410.
    if (w.size() >= 2 && w[0] == "SET" && w[1] == "PROTOCOL") {
        // Only the first three characters of the version count: 0.8 and 0.8.4 pass, 0.9 gives 400.
        if (w.size() != 4 || w[2] != "SRCP" || w[3].substr(0, 3) != "0.8")
            return err(kUnsupportedProtocol);
        h.kind = Handshake::Protocol;
        return h;
    }
    if (w.size() >= 2 && w[0] == "SET" && w[1] == "CONNECTIONMODE") {
        if (w.size() != 4 || w[2] != "SRCP" || (w[3] != "COMMAND" && w[3] != "INFO"))
            return err(kUnsupportedConnectionMode);
        h.kind = Handshake::ConnectionMode;
        h.mode = w[3] == "COMMAND" ? Mode::Command : Mode::Info;
        return h;
    }
    return err(kUnknownCommand);
}

Parsed parseRequest(std::string_view text, int contactCount)
{
    Words w = splitWords(text);
    // An empty line is answered like an unknown verb, with 410; this also guards w[0].
    if (w.empty() || !isVerb(w[0]))
        return fail(kUnknownCommand);
    // Verb, bus and group must be present before w[1] and w[2] are read; a bare GET gives 419.
    if (w.size() < 3)
        return fail(kListTooShort);
    std::string_view verb = w[0];
    int bus;
    if (!toInt(w[1], bus) || (bus != 0 && bus != 1))
        return fail(kWrongValue);
    std::string_view group = w[2];
    if (!isGroup(group))
        return fail(kUnsupportedDevice);
    Words args(w.begin() + 3, w.end());
    // Placed after the group test, so RESET 1 GL gives 423 but RESET 1 XY gives 421.
    if (verb == "VERIFY" || verb == "RESET")
        return fail(kUnsupportedOperation);
    // Bus 0 is the server itself and has its own groups; the branches below serve bus 1, the
    // layout.
    if (bus == 0)
        return parseServerBus(verb, group, args);
    if (group == "POWER")
        return parsePower(verb, args);
    if (group == "GL")
        return parseGl(verb, args);
    if (group == "GA")
        return parseGa(verb, args);
    if (group == "FB")
        return parseFb(verb, args, contactCount);
    if (group == "DESCRIPTION")
        return parseLayoutDescription(verb, args);
    // Reached by real groups that bus 1 does not carry: SM, GM, TIME, LOCK, and also SESSION and
    // SERVER, which belong to bus 0.
    return fail(kUnsupportedDeviceGroup);
}

std::string powerInfo(bool on)
{
    return on ? "100 INFO 1 POWER ON" : "100 INFO 1 POWER OFF";
}

std::string trainInit(int id, const LayoutModel::Train &train)
{
    // Repeats the words of the INIT in their order, which is why they were limited when parsed.
    std::string out = "101 INFO 1 GL " + std::to_string(id) + " " + train.protocol;
    for (const std::string &p : train.params)
        out += " " + p;
    return out;
}

std::string trainInfo(int id, const LayoutModel::Train &train)
{
    std::string out = "100 INFO 1 GL " + std::to_string(id) + " " + std::to_string(train.driveMode) + " " +
                      std::to_string(train.v) + " " + std::to_string(train.vMax);
    // One digit per stored function, so the line's length varies. Train 3 in drive mode 1 at 40 of
    // 100 with functions on, off reads 100 INFO 1 GL 3 1 40 100 1 0.
    for (bool f : train.functions)
        out += f ? " 1" : " 0";
    return out;
}

std::string trainTerm(int id)
{
    return "102 INFO 1 GL " + std::to_string(id);
}

std::string elementInit(int id, const LayoutModel::Element &element)
{
    return "101 INFO 1 GA " + std::to_string(id) + " " + element.protocol;
}

// Formats what it is given; choosing the value for a port is the caller's task, as in the GetGa
// handler.
std::string elementInfo(int id, int port, int value)
{
    return "100 INFO 1 GA " + std::to_string(id) + " " + std::to_string(port) + " " + std::to_string(value);
}

std::string elementTerm(int id)
{
    return "102 INFO 1 GA " + std::to_string(id);
}

std::string contactInfo(int address, bool value)
{
    return "100 INFO 1 FB " + std::to_string(address) + (value ? " 1" : " 0");
}

std::string layoutDescription()
{
    // Keep this list in step with the bus 1 branches of parseRequest().
    return "100 INFO 1 DESCRIPTION GL GA FB POWER";
}

std::string serverDescription()
{
    // These are the three groups parseServerBus() accepts.
    return "100 INFO 0 DESCRIPTION SESSION SERVER DESCRIPTION";
}

} // namespace vantrod::srcp
