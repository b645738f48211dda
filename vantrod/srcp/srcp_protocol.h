// SRCP 0.8.4 lines: parsing requests and formatting replies, as pure functions.
#ifndef VANTROD_SRCP_PROTOCOL_H
#define VANTROD_SRCP_PROTOCOL_H

#include "layout/layout_model.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrod::srcp {

constexpr size_t kMaxLine = 1000;   // characters of a request line, line end not counted
constexpr int kMaxFunctions = 128;  // f0.. on one SET GL line
// INIT's protocol and parameters are relayed to every INFO session: each word at most
// this long and printable ASCII, and no more parameters than this.
constexpr size_t kMaxInitWord = 16;
constexpr size_t kMaxInitParams = 8;

// Reply codes the daemon sends.
enum Code : int {
    kInfo = 100,
    kInfoInit = 101,
    kInfoTerm = 102,
    kOk = 200,
    kOkProtocol = 201,
    kOkConnectionMode = 202,
    kUnsupportedProtocol = 400,
    kUnsupportedConnectionMode = 401,
    kInsufficientData = 402,
    kUnknownCommand = 410,
    kUnknownValue = 411,
    kWrongValue = 412,
    kTemporarilyProhibited = 413,  // also: the command queue is full, try again shortly
    kDeviceLocked = 414,
    kForbidden = 415,
    kNoData = 416,
    kTimeout = 417,
    kListTooLong = 418,
    kListTooShort = 419,
    kUnsupportedDeviceProtocol = 420,
    kUnsupportedDevice = 421,
    kUnsupportedDeviceGroup = 422,
    kUnsupportedOperation = 423,
    kDeviceReinitialized = 424,
    kNotSupported = 425,
    kUnspecifiedError = 499,
    kOutOfResources = 500,  // also: no room for another session
};

// "<code> ERROR <text>" for a 4xx or 5xx code, the text from the one table of them in
// srcp_protocol.cpp ("unspecified error" for a code it does not name).
std::string error(int code);

// Words separated by one or more blanks (space or tab); a CR at the end is dropped.
std::vector<std::string_view> splitWords(std::string_view line);

// "<unix seconds>.<milliseconds, 3 digits>".
std::string stamp(int64_t unixMillis);
// One server line: stamp, blank, body, LF.
std::string line(int64_t unixMillis, std::string_view body);

// The welcome line (no stamp), LF included.
std::string welcome(std::string_view version);

enum class Mode { None, Command, Info };

// Whether a line is an HTTP request line ("<token> <target> HTTP/<n>...") or header
// ("<Name>: <value>"): a browser's request to the SRCP port.
bool looksLikeHttp(std::string_view line);

// A line before GO. Http: the line looks like HTTP (see looksLikeHttp).
struct Handshake {
    enum Kind { Protocol, ConnectionMode, Go, Error, Http } kind = Error;
    Mode mode = Mode::None;  // for ConnectionMode
    int code = 0;            // for Error
};
Handshake parseHandshake(std::string_view line);

// A request after GO on a command session, checked against the layout's ranges.
struct Request {
    enum Op {
        GetServerDescription,  // GET 0 DESCRIPTION
        GetLayoutDescription,  // GET 1 DESCRIPTION
        GetDeviceDescription,  // GET 1 DESCRIPTION GL|GA <addr>
        GetServer,             // GET 0 SERVER
        TermServer,            // TERM 0 SERVER
        TermSession,           // TERM 0 SESSION [id]
        GetPower, SetPower, InitPower, TermPower,
        InitGl, SetGl, GetGl, TermGl,
        InitGa, SetGa, GetGa, TermGa,
        GetFb, WaitFb,
    } op = GetServer;
    bool check = false;        // CHECK: validated, not done
    int addr = 0;              // GL, GA, FB address; SESSION id (0: none given)
    bool gl = false;           // GetDeviceDescription: GL, else GA
    bool on = false;           // SetPower
    int driveMode = 0, v = 0, vMax = 0;
    std::vector<bool> functions;
    std::string protocol;
    std::vector<std::string> params;
    int port = 0, value = 0, delay = 0;  // GA; value and timeout (s) for WAIT FB
    int timeout = 0;
};
struct Parsed {
    int code = 0;  // 0: request is valid, else the error code
    Request request;
};
Parsed parseRequest(std::string_view line, int contactCount);

// Info bodies (no stamp).
std::string powerInfo(bool on);
std::string trainInit(int id, const LayoutModel::Train &train);
std::string trainInfo(int id, const LayoutModel::Train &train);
std::string trainTerm(int id);
std::string elementInit(int id, const LayoutModel::Element &element);
std::string elementInfo(int id, int port, int value);
std::string elementTerm(int id);
std::string contactInfo(int address, bool value);
// The layout's groups: "100 INFO 1 DESCRIPTION GL GA FB POWER"; the server's likewise.
std::string layoutDescription();
std::string serverDescription();

} // namespace vantrod::srcp

#endif
