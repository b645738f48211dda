// The web panel's JSON API as pure functions: requests parsed from method,
// target and body; the state, changes and errors formatted as JSON.
#ifndef VANTROD_HTTP_API_H
#define VANTROD_HTTP_API_H

#include "automation/automations.h"
#include "layout/layout_model.h"
#include "line_meter.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrod::web {

// Bodies longer than this are refused (413) before they are parsed.
constexpr size_t kMaxBody = 4096;

struct ApiRequest {
    enum class Kind {
        Page, State, Layout, Events, Power, Train, Halt, Element, ElementInit, Stop,
        Automations, AutomationStart, AutomationStop,
    };
    Kind kind = Kind::Page;
    std::string name;             // AutomationStart, AutomationStop: percent-decoded
    int id = 0;                   // Train, Halt: 1..80; Element, ElementInit: 1..255
    bool on = false;              // Power
    std::optional<int> speed;     // Train: 0..14
    std::optional<bool> forward;  // Train
    std::optional<bool> function; // Train
    bool straight = false;        // Element: straight (a turnout) or green (a signal)
    bool batch = false;           // Events: ?batch=lines, several events a message
};

struct ApiError {
    int status = 400;     // 400, 403, 404, 405, 409, 413, 415
    std::string message;
    std::string field;    // the field at fault; empty when none
    std::string allow;    // 405: the methods the path takes
};

using ApiResult = std::variant<ApiRequest, ApiError>;

// method as sent ("GET", "POST", ...; HEAD counts as GET); target with an
// optional query, which is ignored; contentType as sent, empty when absent. A
// POST body is a JSON object sent as application/json (415 otherwise); a POST
// without a body sends no fields.
ApiResult parseRequest(std::string_view method, std::string_view target,
                       std::string_view contentType, std::string_view body);

// {"error": message, "field": field or null}
std::string errorJson(const ApiError &error);

// The whole state: power, line, modules, trains in use, elements in use, set contacts,
// the contacts' names. Trains and elements carry their names (null where the layout
// file names none).
std::string stateJson(const LayoutModel &model, const LineStatus &line);
// {"type":"state","state":{...}}: the first message on the event stream; with
// "automations":[...] beside "state" where the daemon runs them.
std::string stateEventJson(const LayoutModel &model, const LineStatus &line,
                           const std::vector<AutomationStatus> *automations = nullptr);
// One message for a change of the model, read from the model's new state.
std::string changeEventJson(const LayoutModel &model, const LayoutModel::Change &change);
// {"type":"line","line":{...}}: the line went up or down, or its figures.
std::string lineEventJson(const LineStatus &line, bool health);
// The layout file's content: modules, and train, element and contact as arrays, each
// entry with the file's keys (contacts with address, module and contact); diagram, the
// tiles and blocks as read (null without one).
std::string layoutJson(const LayoutModel &model);
// An automation: {"name", "file", "autostart", "state" ("running", "stopped", "ended"),
// "error" (null for none)}; the list as GET /api/automations answers it; a change as the
// event stream carries it, {"type":"automation","automation":{...}}.
std::string automationsJson(const std::vector<AutomationStatus> &list);
std::string automationEventJson(const AutomationStatus &status);
// A start's or stop's answer: the automation as it stands now, and "reason" (null for none).
std::string automationAnswerJson(const AutomationStatus &status, const std::string &reason);
// Whether a text can be an automation's name: 1 to 64 bytes of well-formed UTF-8 without
// control characters, bidirectional overrides or isolates.
bool possibleName(std::string_view name);

// The train and element objects as POST answers carry them.
std::string trainJson(const LayoutModel &model, int id);
std::string elementJson(const LayoutModel &model, int id);

// A request's Host: this machine by address or by name (an IP literal,
// "localhost", or machineName with or without ".local"), each with an optional
// port 0-65535; Foreign for a name a foreign site could point at this machine;
// Malformed for anything else (an empty Host, a bad port, a bare IPv6 address).
enum class HostCheck { Allowed, Foreign, Malformed };
HostCheck checkHost(std::string_view host, std::string_view machineName);
// Whether a request's Origin (empty when absent) is the panel's own: "http://" + host.
bool originAllowed(std::string_view origin, std::string_view host);

} // namespace vantrod::web

#endif
