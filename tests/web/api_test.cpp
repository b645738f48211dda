// The web API's pure parts: request parsing, JSON formatting, host and origin
// checks, the line's rates.

#include "line/error_text.h"
#include "http_api.h"
#include "line/line_health.h"
#include "line_meter.h"
#include "taking_line.h"

#include <vantrocontrol.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vantrod;
using namespace vantrod::web;
using Json = nlohmann::json;
using Kind = ApiRequest::Kind;

namespace {

// As the page sends it: a body as application/json, none without a type.
ApiResult parse(std::string_view method, std::string_view target, std::string_view body)
{
    // The type follows the body, so a row with an empty body is sent like a POST that carries
    // nothing. A body of a single space still counts as one: it goes out as application/json and
    // reaches the JSON parser, which is why `" "` on /api/stop is expected to give 400 and not
    // 415.
    return parseRequest(method, target, body.empty() ? "" : "application/json", body);
}

// A request that must be taken. Just `kind` and `id` are compared; `id` stays 0 where the path
// holds no number. The values from the body are checked in TrainFieldsAreTakenAsGiven.
struct Good {
    const char *method, *target, *body;
    Kind kind;
    int id;
};

// The edges of what is accepted: trains 1 and 80, elements 1 and 255, HEAD where GET is served, a
// query that is cut off before the path is matched, and for commands without fields either no body
// or an empty object. A new limit in the parser needs its last good value here and its first bad
// one in kBad.
const Good kGood[] = {
    {"GET", "/", "", Kind::Page, 0},
    {"HEAD", "/index.html", "", Kind::Page, 0},
    {"GET", "/api/state", "", Kind::State, 0},
    {"GET", "/api/state?x=1", "", Kind::State, 0},
    {"GET", "/api/layout", "", Kind::Layout, 0},
    {"HEAD", "/api/layout", "", Kind::Layout, 0},
    {"GET", "/api/events", "", Kind::Events, 0},
    {"GET", "/api/events?batch=lines", "", Kind::Events, 0},
    {"POST", "/api/power", "{\"on\": true}", Kind::Power, 0},
    {"POST", "/api/stop", "", Kind::Stop, 0},
    {"POST", "/api/stop", "{}", Kind::Stop, 0},
    {"POST", "/api/trains/1", "{\"speed\": 0}", Kind::Train, 1},
    {"POST", "/api/trains/80", "{\"direction\": \"reverse\"}", Kind::Train, 80},
    {"POST", "/api/trains/12/halt", "", Kind::Halt, 12},
    {"POST", "/api/elements/1", "{\"straight\": false}", Kind::Element, 1},
    {"POST", "/api/elements/255", "{\"straight\": true}", Kind::Element, 255},
    {"POST", "/api/elements/7/init", "", Kind::ElementInit, 7},
    {"POST", "/api/elements/255/init", "{}", Kind::ElementInit, 255},
    {"GET", "/api/automations", "", Kind::Automations, 0},
    {"HEAD", "/api/automations?x", "", Kind::Automations, 0},
};

// A request that must be refused. `field` is the JSON key the answer blames; it is empty when the
// fault lies in the path, the method or the body as a whole.
struct Bad {
    const char *method, *target, *body;
    int status;
    const char *field;  // "" for none
};

// A number outside its range makes the path unknown (404), as does one with a leading zero or a
// sign, and 99999999999, which does not fit 32 bits, must not wrap into a valid id. A known path
// with the wrong method gives 405. After that the body is judged with 400: an unknown key is named
// even beside a correct one (`x` next to `on`), while broken JSON or a value that is no object
// names no field. Speeds end at 14, so 15 is the first one refused, and 1e30 has to be caught
// before it is converted to an integer.
const Bad kBad[] = {
    {"GET", "/nothing", "", 404, ""},
    {"POST", "/api/layout", "{}", 405, ""},
    {"GET", "/api/layout/1", "", 404, ""},
    {"GET", "/api", "", 404, ""},
    {"GET", "/api/state/", "", 404, ""},
    {"POST", "/api/trains/0", "{\"speed\": 1}", 404, ""},
    {"POST", "/api/trains/81", "{\"speed\": 1}", 404, ""},
    {"POST", "/api/trains/07", "{\"speed\": 1}", 404, ""},
    {"POST", "/api/trains/-1", "{\"speed\": 1}", 404, ""},
    {"POST", "/api/trains/1x", "{\"speed\": 1}", 404, ""},
    {"POST", "/api/trains/", "{\"speed\": 1}", 404, ""},
    {"POST", "/api/trains//halt", "", 404, ""},
    {"POST", "/api/trains/81/halt", "", 404, ""},
    {"POST", "/api/trains/1/other", "", 404, ""},
    {"POST", "/api/elements/0", "{\"straight\": true}", 404, ""},
    {"POST", "/api/elements/256", "{\"straight\": true}", 404, ""},
    {"POST", "/api/elements/99999999999", "{\"straight\": true}", 404, ""},
    {"GET", "/api/power", "", 405, ""},
    {"POST", "/api/state", "", 405, ""},
    {"DELETE", "/api/trains/1", "", 405, ""},
    {"POST", "/api/power", "", 400, "on"},
    {"POST", "/api/power", "{\"on\": 1}", 400, "on"},
    {"POST", "/api/power", "{\"on\": true, \"x\": 1}", 400, "x"},
    {"POST", "/api/power", "[true]", 400, ""},
    {"POST", "/api/power", "{\"on\": tru", 400, ""},
    {"POST", "/api/trains/1", "{\"speed\": 99}", 400, "speed"},
    {"POST", "/api/trains/1", "{\"speed\": -1}", 400, "speed"},
    {"POST", "/api/trains/1", "{\"speed\": 15}", 400, "speed"},
    {"POST", "/api/trains/1", "{\"speed\": 2.5}", 400, "speed"},
    {"POST", "/api/trains/1", "{\"speed\": \"3\"}", 400, "speed"},
    {"POST", "/api/trains/1", "{\"speed\": 1e30}", 400, "speed"},
    {"POST", "/api/trains/1", "{\"direction\": \"up\"}", 400, "direction"},
    {"POST", "/api/trains/1", "{\"direction\": 1}", 400, "direction"},
    {"POST", "/api/trains/1", "{\"function\": \"on\"}", 400, "function"},
    {"POST", "/api/trains/1", "{\"sped\": 3}", 400, "sped"},
    {"POST", "/api/trains/1", "{}", 400, ""},
    {"POST", "/api/trains/1/halt", "{\"speed\": 0}", 400, "speed"},
    {"POST", "/api/elements/3", "{}", 400, "straight"},
    {"POST", "/api/elements/3", "{\"straight\": null}", 400, "straight"},
    {"POST", "/api/stop", "{\"now\": true}", 400, "now"},
    {"POST", "/api/stop", "\"stop\"", 400, ""},
    {"POST", "/api/stop", " ", 400, ""},
    {"POST", "/api/elements/0/init", "", 404, ""},
    {"POST", "/api/elements/256/init", "", 404, ""},
    {"POST", "/api/elements//init", "", 404, ""},
    {"GET", "/api/elements/3/init", "", 405, ""},
    {"POST", "/api/elements/3/init", "{\"straight\": true}", 400, "straight"},
    {"POST", "/api/automations", "", 405, ""},
    {"POST", "/api/automations/shuttle/start", "{\"now\": 1}", 400, "now"},
    {"POST", "/api/automations/shuttle/stop", "[]", 400, ""},
};

} // namespace

TEST(WebApi, GoodRequests)
{
    for (const Good &c : kGood) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        ApiResult r = parse(c.method, c.target, c.body);
        // The message after `<<` is evaluated just on failure, when the variant holds the error
        // instead. ASSERT then leaves the test, so the `std::get<ApiRequest>` calls below cannot
        // throw.
        ASSERT_TRUE(std::holds_alternative<ApiRequest>(r)) << std::get<ApiError>(r).message;
        EXPECT_EQ(std::get<ApiRequest>(r).kind, c.kind);
        EXPECT_EQ(std::get<ApiRequest>(r).id, c.id);
    }
}

TEST(WebApi, EventStreamBatchesOnlyWhenAsked)
{
    // The value has to match as a whole, so both `line` and `lines2` leave batching off. The
    // parameter may stand anywhere in the query. What follows `#` is not part of the query: it is
    // cut off the value in `lines#top`, and `batch=lines` after a `#` has no effect.
    const struct {
        const char *target;
        bool batch;
    } cases[] = {
        {"/api/events", false},
        {"/api/events?batch=lines", true},
        {"/api/events?x=1&batch=lines#top", true},
        {"/api/events?batch=line", false},
        {"/api/events?batch=lines2", false},
        {"/api/events#batch=lines", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        ApiResult r = parse("GET", c.target, "");
        ASSERT_TRUE(std::holds_alternative<ApiRequest>(r));
        EXPECT_EQ(std::get<ApiRequest>(r).batch, c.batch);
    }
}

TEST(WebApi, BadRequestsNameTheField)
{
    for (const Bad &c : kBad) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        ApiResult r = parse(c.method, c.target, c.body);
        // Stops at the first row that is wrongly taken, because `std::get<ApiError>` on the next
        // line would throw. The trace above tells which row it was.
        ASSERT_TRUE(std::holds_alternative<ApiError>(r));
        const ApiError &e = std::get<ApiError>(r);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.field, c.field);
        // The error is checked twice, as the struct and as the JSON text the client gets, so the
        // two cannot drift apart. An empty `field` in the struct corresponds to null in the JSON.
        Json body = Json::parse(errorJson(e));
        EXPECT_FALSE(body["error"].get<std::string>().empty());
        if (*c.field) {
            EXPECT_EQ(body["field"], c.field);
        } else {
            // `operator[]` on a non-const Json adds a missing key as null, so this holds for an
            // explicit null and for a key that is left out.
            EXPECT_TRUE(body["field"].is_null());
        }
        // HTTP requires a 405 answer to carry an Allow header, so the parser has to supply the
        // methods along with the error.
        if (c.status == 405) {
            EXPECT_FALSE(e.allow.empty());
        }
    }
}

// The name in the path percent-decoded; a path no automation can have is not found, before
// the method is judged.
TEST(WebApi, AutomationNamesFromThePath)
{
    // The longest name that is taken, 64 characters. The table uses it once as it is and once with
    // one more `x`, which must be refused.
    const std::string longest(64, 'x');
    // The path is split at its slashes before the name is decoded: `a%2Fb` is one name, `a/b`,
    // while a plain `a/b` has one segment too many and is not found. A `+` stays a plus, since a
    // space is written `%20` in a path. Rows with a status other than 0 carry Kind::Page and an
    // empty name as fillers that are not compared. The two GET rows show the order of the checks:
    // the impossible name gives 404, the possible one 405.
    const struct {
        const char *method;
        std::string target;
        int status;  // 0: taken
        Kind kind;
        std::string name;
    } cases[] = {
        {"POST", "/api/automations/shuttle/start", 0, Kind::AutomationStart, "shuttle"},
        {"POST", "/api/automations/shuttle/stop?x=1", 0, Kind::AutomationStop, "shuttle"},
        {"POST", "/api/automations/block%20signal/start", 0, Kind::AutomationStart, "block signal"},
        {"POST", "/api/automations/a%2Fb/stop", 0, Kind::AutomationStop, "a/b"},
        {"POST", "/api/automations/a+b%2b/stop", 0, Kind::AutomationStop, "a+b+"},
        {"POST", "/api/automations/Gr%C3%BC%C3%9Fe/start", 0, Kind::AutomationStart, "Gr\u00fc\u00dfe"},
        {"POST", "/api/automations/" + longest + "/start", 0, Kind::AutomationStart, longest},
        {"POST", "/api/automations/%3Cscript%3E/start", 0, Kind::AutomationStart, "<script>"},
        // Bytes a name cannot have, and paths that name none.
        {"POST", "/api/automations/" + longest + "x/start", 404, Kind::Page, ""},
        {"POST", "/api/automations/a%00b/start", 404, Kind::Page, ""},
        {"POST", "/api/automations/a%0Ab/start", 404, Kind::Page, ""},
        {"POST", "/api/automations/a%7Fb/start", 404, Kind::Page, ""},
        {"POST", "/api/automations/a%C2%85b/start", 404, Kind::Page, ""},      // C1: next line
        {"POST", "/api/automations/a%E2%80%AEb/start", 404, Kind::Page, ""},   // right-to-left override
        {"POST", "/api/automations/a%E2%81%A6b/start", 404, Kind::Page, ""},   // an isolate
        {"POST", "/api/automations/a%FFb/start", 404, Kind::Page, ""},         // not UTF-8
        {"POST", "/api/automations/a%C3/start", 404, Kind::Page, ""},          // cut short
        {"POST", "/api/automations/%C0%AF/start", 404, Kind::Page, ""},        // overlong '/'
        {"POST", "/api/automations/%ED%A0%80/start", 404, Kind::Page, ""},     // a surrogate
        {"POST", "/api/automations/a%2/start", 404, Kind::Page, ""},
        {"POST", "/api/automations/a%zz/start", 404, Kind::Page, ""},
        {"POST", "/api/automations/a%/start", 404, Kind::Page, ""},
        {"POST", "/api/automations//start", 404, Kind::Page, ""},
        {"POST", "/api/automations/a/b/start", 404, Kind::Page, ""},
        {"POST", "/api/automations/shuttle", 404, Kind::Page, ""},
        {"POST", "/api/automations/shuttle/", 404, Kind::Page, ""},
        {"POST", "/api/automations/shuttle/restart", 404, Kind::Page, ""},
        {"POST", "/api/automations/", 404, Kind::Page, ""},
        {"GET", "/api/automations/a%00b/start", 404, Kind::Page, ""},
        {"GET", "/api/automations/shuttle/start", 405, Kind::Page, ""},
        {"PUT", "/api/automations/shuttle/stop", 405, Kind::Page, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        ApiResult r = parse(c.method, c.target, "");
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<ApiRequest>(r)) << std::get<ApiError>(r).message;
            EXPECT_EQ(std::get<ApiRequest>(r).kind, c.kind);
            EXPECT_EQ(std::get<ApiRequest>(r).name, c.name);
        } else {
            ASSERT_TRUE(std::holds_alternative<ApiError>(r));
            EXPECT_EQ(std::get<ApiError>(r).status, c.status);
            // Refused targets hold percent escapes in many rows, so a `%` in the message would
            // mean that the raw path was copied into it.
            EXPECT_EQ(std::get<ApiError>(r).message.find('%'), std::string::npos) << "the path echoed";
        }
    }
    // A start's body as every POST's: JSON or none.
    EXPECT_EQ(std::get<ApiError>(parseRequest("POST", "/api/automations/a/start", "text/plain", "")).status, 415);
}

TEST(WebApi, AutomationsAsJson)
{
    using State = AutomationStatus::State;
    // One entry for each state, and one with an error text. An empty `error` must become null in
    // the JSON, so that a client can tell "no error" without comparing strings.
    const std::vector<AutomationStatus> list = {
        {"shuttle", "shuttle.lua", true, State::Running, ""},
        {"signal", "signal.lua", false, State::Ended, "signal.lua:3: attempt to call a nil value (global 'x')"},
        {"timed", "timed.lua", false, State::Stopped, ""},
    };
    // Both sides are parsed before they are compared, so the order of keys and the white space do
    // not matter. The order of the entries does, because JSON arrays are compared by position.
    EXPECT_EQ(Json::parse(automationsJson(list)), Json::parse(R"j([
        {"name": "shuttle", "file": "shuttle.lua", "autostart": true, "state": "running", "error": null},
        {"name": "signal", "file": "signal.lua", "autostart": false, "state": "ended",
         "error": "signal.lua:3: attempt to call a nil value (global 'x')"},
        {"name": "timed", "file": "timed.lua", "autostart": false, "state": "stopped", "error": null}])j"));
    EXPECT_EQ(Json::parse(automationEventJson(list[1])),
              Json::parse(R"j({"type": "automation", "automation": {"name": "signal", "file": "signal.lua",
                  "autostart": false, "state": "ended", "error": "signal.lua:3: attempt to call a nil value (global 'x')"}})j"));
    // The answer to a start or stop carries a reason, here that nothing had to be done. As with
    // `error`, an empty one turns into null.
    EXPECT_EQ(Json::parse(automationAnswerJson(list[0], "already running"))["reason"], "already running");
    EXPECT_TRUE(Json::parse(automationAnswerJson(list[0], ""))["reason"].is_null());
    EXPECT_EQ(automationsJson({}), "[]");

    // A script's message that is not UTF-8 is carried, its bad byte replaced.
    AutomationStatus odd = list[1];
    // By default nlohmann::json throws when it dumps a string that is not UTF-8, so one odd byte
    // in a script's message would cost the whole event. The byte 0xff is expected to come back as
    // U+FFFD, which takes the three bytes ef bf bd.
    odd.error = "x.lua:1: bad \xff byte";
    EXPECT_EQ(Json::parse(automationEventJson(odd))["automation"]["error"], "x.lua:1: bad \xef\xbf\xbd byte");

    // The state event carries the list where the daemon runs automations, and only there.
    vantro::test::TakingLine line;
    // The line is declared before the model and is therefore destroyed after it. Keep this order,
    // here and in the tests below, since the model is built on the line.
    LayoutModel model(line, 1);
    // Without the list the key is absent altogether, which differs from an empty list: a client
    // can tell a daemon that runs no automations from one that has none loaded. The key stands
    // beside `state` in the event, not inside it.
    EXPECT_FALSE(Json::parse(stateEventJson(model, LineStatus{})).contains("automations"));
    EXPECT_EQ(Json::parse(stateEventJson(model, LineStatus{}, &list))["automations"], Json::parse(automationsJson(list)));
}

TEST(WebApi, TrainFieldsAreTakenAsGiven)
{
    auto r = std::get<ApiRequest>(parse(
        "POST", "/api/trains/5", "{\"speed\": 14, \"direction\": \"forward\", \"function\": true}"));
    // These fields are optionals, and an empty optional is unequal to a plain value, so each
    // comparison checks both that the field was given and what it holds.
    EXPECT_EQ(r.speed, 14);
    EXPECT_EQ(r.forward, true);
    EXPECT_EQ(r.function, true);
    r = std::get<ApiRequest>(parse("POST", "/api/trains/5", "{\"function\": false}"));
    // Fields the body leaves out stay empty instead of becoming 0 or false. Otherwise a request
    // that just switches the function would also read as speed 0. The explicit `false` for the
    // function must survive as a given value.
    EXPECT_FALSE(r.speed.has_value());
    EXPECT_FALSE(r.forward.has_value());
    EXPECT_EQ(r.function, false);
    EXPECT_FALSE(std::get<ApiRequest>(parse("POST", "/api/power", "{\"on\":false}")).on);
    EXPECT_TRUE(std::get<ApiRequest>(parse("POST", "/api/elements/9", "{\"straight\":true}")).straight);
}

TEST(WebApi, PostBodiesOnlyAsJson)
{
    // The media type is compared without regard to case, with surrounding spaces and the
    // parameters after `;` removed, but as a whole: `application/jsonx` and
    // `application/json-patch+json` do not pass. A wrong type is refused even with an empty body;
    // an empty type passes just when there is no body. Browsers send the form types and text/plain
    // across origins without a preflight request, whereas application/json needs one.
    struct {
        const char *target, *type, *body;
        int status;  // 0: taken
    } cases[] = {
        {"/api/power", "application/json", "{\"on\": false}", 0},
        {"/api/power", "Application/JSON; charset=utf-8", "{\"on\": false}", 0},
        {"/api/power", " application/json ;charset=UTF-8", "{\"on\": false}", 0},
        {"/api/stop", "", "", 0},
        {"/api/stop", "application/json", "", 0},
        // What a foreign page can send without asking, and the rest.
        {"/api/power", "text/plain", "{\"on\": false}", 415},
        {"/api/power", "text/plain;charset=UTF-8", "{\"on\": false}", 415},
        {"/api/power", "application/x-www-form-urlencoded", "{\"on\": false}", 415},
        {"/api/stop", "application/x-www-form-urlencoded", "", 415},
        {"/api/trains/1/halt", "multipart/form-data; boundary=x", "", 415},
        {"/api/power", "", "{\"on\": false}", 415},
        {"/api/power", "application/jsonx", "{\"on\": false}", 415},
        {"/api/power", "application/json-patch+json", "{\"on\": false}", 415},
        // The path and the method are judged first.
        {"/api/nothing", "text/plain", "x", 404},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " as " + c.type);
        // Calls parseRequest directly, because the parse() helper would choose the type from the
        // body.
        ApiResult r = parseRequest("POST", c.target, c.type, c.body);
        if (c.status == 0) {
            EXPECT_TRUE(std::holds_alternative<ApiRequest>(r)) << std::get<ApiError>(r).message;
        } else {
            ASSERT_TRUE(std::holds_alternative<ApiError>(r));
            EXPECT_EQ(std::get<ApiError>(r).status, c.status);
        }
    }
    // With a wrong method and a wrong type at once, the method decides: 405, not 415.
    EXPECT_EQ(std::get<ApiError>(parseRequest("GET", "/api/stop", "text/plain", "")).status, 405);
}

TEST(WebApi, LongBodyIsRefusedUnread)
{
    // Twelve characters longer than kMaxBody, yet still valid JSON for a valid request, as the
    // padding is white space inside the object. So the length is the one reason left to refuse it.
    std::string body = "{\"on\": true" + std::string(kMaxBody, ' ') + "}";
    ApiResult r = parse("POST", "/api/power", body);
    ASSERT_TRUE(std::holds_alternative<ApiError>(r));
    EXPECT_EQ(std::get<ApiError>(r).status, 413);
}

namespace {

// Copies each change as it arrives, in order. The reference handed to the listener need not
// outlive the call, but the JSON is made later.
struct Collect : LayoutModel::Listener {
    std::vector<LayoutModel::Change> changes;
    void layoutChanged(const LayoutModel::Change &c) override { changes.push_back(c); }
};

} // namespace

TEST(WebApi, StateAndChangesAsJson)
{
    vantro::test::TakingLine line;
    LayoutModel model(line, 2);
    Collect seen;
    model.subscribe(&seen);
    // The arguments come out in the JSON below: 0 as "reverse", 5 as the speed and `{true}` as the
    // function. The 14 does not appear; `steps` is null because no layout file gives it.
    ASSERT_TRUE(model.driveTrain(7, 0, 5, 14, {true}));
    ASSERT_TRUE(model.switchElement(3, 1, 1, 1));
    // Modules count from 0 and contacts from 1, with 16 contacts to a module. Module 1, contact 16
    // is therefore address 1 * 16 + 16 = 32, the last one of this two-module model.
    model.contactChanged(1, 16, true);
    ASSERT_TRUE(model.setPower(false));
    LineStatus status;
    status.up = false;
    status.error = RC_SERIAL_FRAMING_ERROR;
    // Chosen to show that the rate is cut to a tenth and not rounded: 123.456 becomes 123.4, where
    // rounding would give 123.5.
    status.bytesPerSecond = 123.456;
    status.commandsWaiting = 2;

    // The error code appears as a hexadecimal string beside its text. `retryIn` is null because
    // `retryInMs` was not set, which is not the same as a retry due now; that one gives 0.0
    // further down. Without a layout file position 1 counts as not straight, and the names are
    // null.
    Json state = Json::parse(stateJson(model, status));
    EXPECT_EQ(state, Json::parse(R"({"power": false,
        "line": {"up": false, "error": "0x50001", "errorText": "framing error or runaway UART",
                 "bytesPerSecond": 123.4, "pollCycleMs": 0.0, "commandsWaiting": 2,
                 "bytesSent": 0, "bytesReceived": 0, "retryIn": null},
        "modules": 2,
        "trains": [{"id": 7, "speed": 5, "direction": "reverse", "function": true, "name": null,
                    "steps": null}],
        "elements": [{"id": 3, "straight": false, "position": 1, "name": null, "kind": null}],
        "contacts": [32], "contactNames": {}})"));
    // The event wraps the same object that stateJson gives, so a client can use one reader for
    // both.
    EXPECT_EQ(Json::parse(stateEventJson(model, status))["state"], state);

    std::vector<Json> events;
    // The changes are formatted after the calls have been made, with the model already in its
    // final state. Each change is touched once here, so the order of calls is the order of events.
    for (const auto &c : seen.changes)
        events.push_back(Json::parse(changeEventJson(model, c)));
    // At least four, one for each call above. The exact count is left open, so the contact event
    // is looked up by its type, while the first and last events are fixed by the first and last
    // calls.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front()["type"], "train");
    EXPECT_EQ(events.front()["train"]["id"], 7);
    const Json contact = *std::find_if(events.begin(), events.end(),
                                       [](const Json &e) { return e["type"] == "contact"; });
    EXPECT_EQ(contact, Json::parse(R"({"type":"contact","address":32,"module":1,"contact":16,"value":true,
                                       "name":null})"));
    EXPECT_EQ(events.back(), Json::parse(R"({"type":"power","on":false})"));
    // The flag selects just the event's type, "line" or "health", for a status of the same shape.
    EXPECT_EQ(Json::parse(lineEventJson(status, false))["type"], "line");
    EXPECT_EQ(Json::parse(lineEventJson(status, true))["type"], "health");

    // The daemon's reason takes the place of the code's text; the next retry in
    // seconds, rounded up to a tenth.
    status.reason = "device lost (hang-up)";
    // 1401 ms is 14.01 tenths and goes up to 15, so 1.5 s, where plain rounding would give 1.4.
    // 1000 ms is exact and stays 1.0. `status.error` is still set during the loop, so the reason
    // is shown to win over the code's own text.
    for (const auto &[ms, seconds] : {std::pair<long, double>{1000, 1.0}, {1401, 1.5}, {0, 0.0}}) {
        status.retryInMs = ms;
        const Json line = Json::parse(lineEventJson(status, false))["line"];
        EXPECT_EQ(line["errorText"], "device lost (hang-up)");
        EXPECT_EQ(line["retryIn"], seconds) << ms;
    }
}

// With a layout file: names on trains, elements and contacts, a throttle's steps, the
// straight (green) position of the file, and the file itself as JSON.
TEST(WebApi, NamesFromTheLayoutFile)
{
    vantrod::LayoutFile file;
    std::string error;
    // Contact 32 is listed before contact 1 so that the order of the file can be told from the
    // order of addresses in the output. Element 3 turns the default round with `straight = 1`;
    // element 4 gives no position and gets the default.
    ASSERT_TRUE(vantrod::parseLayout(R"(modules = 2
[[train]]
id = 7
name = "Express"
steps = 28
[[element]]
id = 3
name = "yard entry"
kind = "turnout"
straight = 1
[[element]]
id = 4
name = "exit"
kind = "signal"
[[contact]]
address = 32
name = "platform 2"
active_ms = 50
[[contact]]
address = 1
name = "throat"
)", "f", 2, file, &error)) << error;
    vantro::test::TakingLine line;
    LayoutModel model(line, 2);
    model.setLayout(file);
    Collect seen;
    model.subscribe(&seen);
    // 1 comes out as "forward". The 28 steps in the JSON are those of the file, not the 14 passed
    // here.
    ASSERT_TRUE(model.driveTrain(7, 1, 5, 14, {false}));
    ASSERT_TRUE(model.switchElement(3, 1, 1, 1));  // position 1: straight for this one
    ASSERT_TRUE(model.switchElement(4, 1, 1, 1));  // red
    model.contactChanged(1, 16, true);
    const Json state = Json::parse(stateJson(model, LineStatus{}));
    EXPECT_EQ(state["trains"], Json::parse(R"([{"id": 7, "speed": 5, "direction": "forward", "function": false,
                                               "name": "Express", "steps": 28}])"));
    EXPECT_EQ(state["elements"], Json::parse(R"([
        {"id": 3, "straight": true, "position": 1, "name": "yard entry", "kind": "turnout"},
        {"id": 4, "straight": false, "position": 1, "name": "exit", "kind": "signal"}])"));
    // The keys are addresses written as strings, because JSON object keys cannot be numbers.
    EXPECT_EQ(state["contactNames"], Json::parse(R"({"1": "throat", "32": "platform 2"})"));
    // The contact was the last thing changed, so its change is at the back of the list. A further
    // call on the model before this line would break that.
    const Json contact = Json::parse(changeEventJson(model, seen.changes.back()));
    EXPECT_EQ(contact["name"], "platform 2");
    EXPECT_EQ(Json::parse(elementJson(model, 3))["straight"], true);
    // The file's value for element 3, and 0 both for a signal that states none and for element 5,
    // which the file does not mention.
    EXPECT_EQ(model.straightPosition(3), 1);
    EXPECT_EQ(model.straightPosition(4), 0);
    EXPECT_EQ(model.straightPosition(5), 0);
    // The entries keep the order of the file, contact 32 before 1. Each address is split again:
    // (32 - 1) / 16 gives module 1 and the remainder 15 plus 1 gives contact 16, while address 1
    // gives module 0, contact 1. A turnout reports its position as `straight`, a signal as
    // `green`.
    EXPECT_EQ(Json::parse(vantrod::web::layoutJson(model)), Json::parse(R"({"modules": 2,
        "train": [{"id": 7, "name": "Express", "steps": 28}],
        "element": [{"id": 3, "name": "yard entry", "kind": "turnout", "straight": 1},
                    {"id": 4, "name": "exit", "kind": "signal", "green": 0}],
        "contact": [{"address": 32, "module": 1, "contact": 16, "name": "platform 2", "active_ms": 50,
                     "inactive_ms": null},
                    {"address": 1, "module": 0, "contact": 1, "name": "throat", "active_ms": null,
                     "inactive_ms": null}],
        "diagram": null})"));
    // Without a file: an empty one.
    vantro::test::TakingLine other;
    // `modules` in this JSON comes from the file. The model was made with 4 modules, yet the
    // answer is null.
    LayoutModel bare(other, 4);
    EXPECT_EQ(Json::parse(vantrod::web::layoutJson(bare)),
              Json::parse(R"({"modules": null, "train": [], "element": [], "contact": [], "diagram": null})"));
}

TEST(WebApi, LayoutCarriesTheDiagram)
{
    vantrod::LayoutFile file;
    std::string error;
    // Rows and blocks are read by column. `[` at column 0 becomes a buffer open to the east. `T`
    // at column 1 is turnout 3: toward E with a right hand gives the ends W, E and SE. The `A` in
    // the blocks lies over the same cell as `T`, so the turnout gets a block; the buffer lies
    // under a space and gets none. The label is in row 1, for which the blocks have no line.
    ASSERT_TRUE(vantrod::parseLayout(R"([[element]]
id = 3
name = "yard entry"
kind = "turnout"
[[contact]]
address = 1
name = "throat"
[diagram]
rows = ["[T", " L"]
blocks = [" A"]
legend.T = { turnout = 3, toward = "E", hand = "right" }
legend.L = { label = "Yard" }
legend.A = { block = [1] }
)", "f", 2, file, &error)) << error;
    vantro::test::TakingLine line;
    LayoutModel model(line, 2);
    model.setLayout(file);
    // `block` is an index into the `blocks` array, not the legend's letter. The block takes its
    // name, "throat", from its contact 1.
    EXPECT_EQ(Json::parse(vantrod::web::layoutJson(model))["diagram"], Json::parse(R"({"columns": 2, "rows": 2,
        "tiles": [{"column": 0, "row": 0, "kind": "buffer", "ends": ["E"]},
                  {"column": 1, "row": 0, "kind": "turnout", "ends": ["W", "E", "SE"], "element": 3, "hand": "right",
                   "block": 0},
                  {"column": 1, "row": 1, "kind": "label", "ends": [], "text": "Yard"}],
        "blocks": [{"key": "A", "name": "throat", "contacts": [1]}]})"));
}

TEST(WebApi, HostMustNameThisMachine)
{
    constexpr HostCheck ok = HostCheck::Allowed, foreign = HostCheck::Foreign,
                        bad = HostCheck::Malformed;
    // IP addresses pass, as do localhost and the machine's own name, in any case, with `.local` or
    // a final dot. Other names are foreign, even one that starts with the own name; `1.2.3` is not
    // a full address and counts as a name. A browser sends the host name of the address it opened,
    // so a foreign name that resolves to this machine is still seen here. A port must be plain
    // digits up to 65535, and an IPv6 address needs its brackets.
    struct {
        const char *host;
        HostCheck check;
    } cases[] = {
        {"127.0.0.1:8080", ok},      {"192.168.1.20:8080", ok},  {"10.0.0.1", ok},
        {"[::1]:8080", ok},          {"[fe80::1]", ok},          {"localhost:8080", ok},
        {"LOCALHOST", ok},           {"layout:8080", ok},        {"Layout.local:8080", ok},
        {"layout.", ok},             {"127.0.0.1:65535", ok},    {"[::1]:0", ok},
        {"evil.example:8080", foreign}, {"layout.evil.example", foreign}, {"1.2.3", foreign},
        {"", bad},                   {"[::1", bad},              {"[zz]:80", bad},
        {"127.0.0.1:", bad},         {"127.0.0.1:80x", bad},     {":8080", bad},
        {"[::1]x", bad},             {"[::1]:abc", bad},         {"[::1]:", bad},
        {"127.0.0.1:99999", bad},    {"127.0.0.1:65536", bad},   {"127.0.0.1:123456", bad},
        {"127.0.0.1:-1", bad},       {"127.0.0.1:+80", bad},     {"::1", bad},
        {"127.0.0.1:80:80", bad},    {"evil example", bad},      {"layout@evil.example", bad},
        {"127.0.0.1 ", bad},
    };
    for (const auto &c : cases)
        EXPECT_EQ(checkHost(c.host, "layout"), c.check) << c.host;
    // When the machine's own name is not known, nothing matches it, and a bare name is foreign
    // like the others.
    EXPECT_EQ(checkHost("layout", ""), foreign);
}

TEST(WebApi, OriginMustBeThePanelItself)
{
    EXPECT_TRUE(originAllowed("", "127.0.0.1:8080"));
    EXPECT_TRUE(originAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("http://127.0.0.1:8081", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("null", "127.0.0.1:8080"));
}

TEST(WebApi, LineMeterRatesOverAWindow)
{
    using namespace std::chrono;
    LineMeter meter(seconds(1));
    // The time is handed to the meter, so the test can jump by seconds without sleeping.
    const auto t0 = steady_clock::time_point{} + hours(1);
    LineCounters c;
    c.engineRunning = c.pumpRunning = c.answering = true;
    c.bytesSent = 10;
    c.bytesReceived = 80;
    c.pollsAnswered = 10;
    // The first sample has nothing to be compared with. It reports no rates and becomes the base
    // for the next ones.
    LineStatus s = meter.sample(t0, c);
    EXPECT_TRUE(s.up);
    EXPECT_EQ(s.bytesPerSecond, 0);

    c.bytesSent = 30;
    c.bytesReceived = 240;
    c.pollsAnswered = 30;
    s = meter.sample(t0 + milliseconds(500), c);  // within the window: no rates yet
    EXPECT_EQ(s.bytesPerSecond, 0);
    s = meter.sample(t0 + seconds(2), c);
    // Measured from t0, since the sample at 500 ms did not move the base: (30 - 10) + (240 - 80) =
    // 180 bytes in 2 s are 90 per second, and 20 polls in 2000 ms are 100 ms each. Had that sample
    // become the base, the counters would not have changed since and the rate would be 0.
    EXPECT_DOUBLE_EQ(s.bytesPerSecond, 90.0);
    EXPECT_DOUBLE_EQ(s.pollCycleMs, 100.0);
    EXPECT_EQ(s.bytesSent, 30u);

    // The pump ended: down, with its error.
    c.pumpRunning = false;
    // `answering` is still true here, so the ended pump alone is enough to take the line down.
    c.lastError = RC_SERIAL_FRAMING_ERROR;
    s = meter.sample(t0 + seconds(3), c);
    EXPECT_FALSE(s.up);
    EXPECT_EQ(s.error, RC_SERIAL_FRAMING_ERROR);
    EXPECT_DOUBLE_EQ(s.bytesPerSecond, 0.0);

    // A restarted engine counts from zero: the rates start afresh.
    LineCounters fresh;
    fresh.engineRunning = fresh.pumpRunning = fresh.answering = true;
    // These counters are lower than the last ones, so a plain difference would be negative or, if
    // unsigned, huge. This sample becomes the new base instead, and the old error is gone with it.
    s = meter.sample(t0 + seconds(4), fresh);
    EXPECT_TRUE(s.up);
    EXPECT_EQ(s.error, 0u);
    fresh.bytesSent = 5;
    s = meter.sample(t0 + seconds(5), fresh);
    // 5 bytes in the 1 s since the new base. No poll was answered in that time, so the poll cycle
    // must be given as 0 and not come from a division by zero.
    EXPECT_DOUBLE_EQ(s.bytesPerSecond, 5.0);
    EXPECT_EQ(s.pollCycleMs, 0);
}

TEST(WebApi, LineWithoutAnsweredPollsIsDown)
{
    using namespace std::chrono;
    // Two separate times: 3 s without an answered poll until the line counts as silent, and 1 s as
    // the window for the rates.
    vantrod::LineHealth health(seconds(3));
    LineMeter meter(seconds(1));
    const auto t0 = steady_clock::time_point{} + hours(1);
    LineCounters c;
    c.engineRunning = c.pumpRunning = true;
    c.pollsAnswered = 5;
    // The daemon's reading of the counters, then the meter's.
    auto sample = [&](steady_clock::time_point at) {
        // LineHealth sees just the count of answered polls, and judges by how long it has stood
        // still. The lambda captures `c` by reference, so the count raised further down is seen by
        // the next sample.
        c.answering = health.answering(at, c.engineRunning, c.pollsAnswered);
        return meter.sample(at, c);
    };
    EXPECT_TRUE(sample(t0).up);
    EXPECT_TRUE(sample(t0 + seconds(2)).up);
    // The count has been 5 since t0. After 2 s the line is still up, and at exactly 3 s it is
    // down, so the limit itself already counts as silence.
    LineStatus s = sample(t0 + seconds(3));
    EXPECT_FALSE(s.up);
    EXPECT_FALSE(s.answering);
    // The engine and the pump still run, so there is no error code, and the text has to come from
    // the missing answers.
    EXPECT_EQ(s.error, 0u);
    EXPECT_EQ(nlohmann::json::parse(lineEventJson(s, false))["line"]["errorText"], "no poll answered");
    c.pollsAnswered = 6;
    // A single answered poll brings the line back at once, without a restart.
    EXPECT_TRUE(sample(t0 + seconds(4)).up);
}

TEST(WebApi, ErrorCodesAndTexts)
{
    // Zero means no error and gives an empty text, not "0x0".
    EXPECT_EQ(errorCode(0), "");
    EXPECT_EQ(errorCode(RC_SERIAL_PARITY_ERROR), "0x50002");
    EXPECT_EQ(errorText(RC_SERIAL_OVERFLOW_ERROR), "overrun error");
    // A system error number, outside the RC_SERIAL codes. Just the presence of a text is checked,
    // not its wording.
    EXPECT_FALSE(errorText(19).empty());  // ENODEV
}
