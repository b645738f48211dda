/*
 * Turns the parts of an HTTP request into a checked ApiRequest or an ApiError, writes the JSON
 * texts for answers and events, and judges Host and Origin headers. A request passes through
 * parseRequest, which matches the path, then the method, size, content type and body, and stops at
 * the first failure. The JSON side works the other way: small builders for a train, an element,
 * the line or an automation return Json values, and the public functions combine and serialise
 * them. Nothing here keeps state between calls, and the model is only read, so an event text shows
 * the model as it stands when the text is built.
 */
#include "http_api.h"

#include "line/error_text.h"

#include <nlohmann/json.hpp>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace vantrod::web {

using Json = nlohmann::ordered_json;

namespace {

// The two defaulted texts are the JSON field at fault and, for a 405, the methods allowed; both
// stay empty where they do not apply.
ApiError fail(int status, std::string message, std::string field = "", std::string allow = "")
{
    return ApiError{status, std::move(message), std::move(field), std::move(allow)};
}

ApiError notFound()
{
    return fail(404, "not found");
}

// A decimal id without sign or leading zero, in 1..max; 0 when it is none.
int parseId(std::string_view text, int max)
{
    // At most three digits are read, so value cannot pass 999 and the sum below cannot overflow.
    // Refusing a leading zero leaves one spelling for each id: "7" is 7, while "07" and "0" both
    // give 0.
    if (text.empty() || text.size() > 3 || text[0] == '0')
        return 0;
    int value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return 0;
        value = value * 10 + (ch - '0');
    }
    return value <= max ? value : 0;
}

bool space(char ch)
{
    return ch == ' ' || ch == '\t';
}

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Compares without regard to case. The sizes are compared first because std::equal takes its
// length from a alone and would otherwise read past a shorter b.
bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, which a plain char
               // above 0x7f may be; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// application/json, in any case, with or without parameters.
bool isJson(std::string_view contentType)
{
    // Without a ';' find gives npos and substr keeps the whole text. "Application/JSON ;
    // charset=utf-8" is cut to "Application/JSON " and then trimmed, so it matches.
    return sameName(trimmed(contentType.substr(0, contentType.find(';'))), "application/json");
}

// The body as a JSON object; no body is an empty object.
std::variant<Json, ApiError> parseObject(std::string_view body)
{
    if (body.empty())
        return Json::object();
    // The last argument turns exceptions off: a syntax error comes back as a discarded value,
    // which must be tested before the document is used.
    Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded())
        return fail(400, "body is not valid JSON");
    // Valid JSON that is an array, a number or null ends here, so later code may look up keys
    // without checking the type again.
    if (!doc.is_object())
        return fail(400, "body must be a JSON object");
    return doc;
}

// Every key of doc must be one of the names given.
std::optional<ApiError> onlyFields(const Json &doc, std::initializer_list<const char *> names)
{
    // The ordered JSON type keeps the sender's order, so the field reported is the first unknown
    // one as it was written.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string &key = it.key();
        if (std::none_of(names.begin(), names.end(), [&](const char *n) { return key == n; }))
            return fail(400, "unknown field", key);
    }
    return std::nullopt;
}

// An absent field is no error and leaves out as it was, so the caller decides whether the field is
// required. Numbers, strings and null are refused rather than converted.
std::optional<ApiError> boolField(const Json &doc, const char *name, std::optional<bool> *out)
{
    auto it = doc.find(name);
    if (it == doc.end())
        return std::nullopt;
    if (!it->is_boolean())
        return fail(400, std::string(name) + " must be true or false", name);
    *out = it->get<bool>();
    return std::nullopt;
}

// Each field is optional, but at least one must be there, and one bad field refuses the whole
// request, so a train never gets half a command.
ApiResult parseTrain(const Json &doc, int id)
{
    ApiRequest req;
    req.kind = ApiRequest::Kind::Train;
    req.id = id;
    if (auto e = onlyFields(doc, {"speed", "direction", "function"}))
        return *e;
    if (auto it = doc.find("speed"); it != doc.end()) {
        // The type is tested first, since get would convert a floating-point number: 7.0 counts as
        // one and is refused, 7 is accepted.
        if (!it->is_number_integer() || it->get<long long>() < 0 ||
            it->get<long long>() > LayoutModel::kSteps)
            return fail(400, "speed must be an integer 0-14", "speed");
        req.speed = static_cast<int>(it->get<long long>());
    }
    if (auto it = doc.find("direction"); it != doc.end()) {
        if (it->is_string() && it->get<std::string>() == "forward")
            req.forward = true;
        else if (it->is_string() && it->get<std::string>() == "reverse")
            req.forward = false;
        else
            return fail(400, "direction must be \"forward\" or \"reverse\"", "direction");
    }
    if (auto e = boolField(doc, "function", &req.function))
        return *e;
    // This tests whether a field was given, not its value: {"function": false} is a command, {} is
    // not.
    if (!req.speed && !req.forward && !req.function)
        return fail(400, "expected speed, direction or function");
    return req;
}

// Whether the query (a=b&c=d) holds this parameter.
bool hasParameter(std::string_view query, std::string_view parameter)
{
    // Each piece between '&' is compared whole and without percent-decoding, so "batch=lines" is
    // found in "a=1&batch=lines" but not in "batch=lines2".
    while (!query.empty()) {
        const size_t amp = query.find('&');
        // For the last piece amp is npos, and substr(0, npos) is all that remains.
        if (query.substr(0, amp) == parameter)
            return true;
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// Gives -1 for a character that is no hex digit; callers must test for it before calculating with
// the result.
int hexDigit(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// A path segment percent-decoded; nothing for a raw '/' or a broken escape.
std::optional<std::string> decodeSegment(std::string_view segment)
{
    std::string out;
    for (size_t i = 0; i < segment.size(); ++i) {
        const char ch = segment[i];
        // Only a raw slash is refused. An escaped one is part of the name: "A%2FB" becomes "A/B".
        if (ch == '/')
            return std::nullopt;
        if (ch != '%') {
            out += ch;
            continue;
        }
        // Both digits must lie inside the segment: "%41" has size 3 and passes at i = 0, "%4" has
        // size 2 and fails.
        if (i + 2 >= segment.size())
            return std::nullopt;
        const int high = hexDigit(segment[i + 1]), low = hexDigit(segment[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For "%41" this is 4 * 16 + 1 = 65, the letter A. The step below skips the two digits and
        // the loop's own increment skips the '%'.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// /api/automations/<name>/start or /stop: the request, or 404 for any other path below it.
ApiResult parseAutomation(std::string_view rest, bool post)
{
    // The action is what follows the last slash: "Yard%201/start" splits into "Yard%201" and
    // "start". With "a/b/start" the name part keeps a raw slash, which decodeSegment refuses.
    const size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos)
        return notFound();
    const std::string_view action = rest.substr(slash + 1);
    ApiRequest req;
    if (action == "start")
        req.kind = ApiRequest::Kind::AutomationStart;
    else if (action == "stop")
        req.kind = ApiRequest::Kind::AutomationStop;
    else
        return notFound();
    std::optional<std::string> name = decodeSegment(rest.substr(0, slash));
    // The name is checked after decoding, so control characters written as escapes, such as %00 or
    // %0A, are caught too.
    if (!name || !possibleName(*name))
        return notFound();
    // The method is judged last, so a path that names nothing possible gives 404 whatever the
    // method.
    if (!post)
        return fail(405, "method not allowed", "", "POST");
    req.name = std::move(*name);
    return req;
}

} // namespace

// The order of the checks decides the answer when several things are wrong: 404 for the path, 405
// for the method, 413 for the size, 415 for the content type, then 400 for the body.
ApiResult parseRequest(std::string_view method, std::string_view target,
                       std::string_view contentType, std::string_view body)
{
    std::string_view query;
    if (auto q = target.find_first_of("?#"); q != std::string_view::npos) {
        // In "/api/events?batch=lines#x" the '?' is at 11 and the '#' at 23, so 23 - 11 - 1 = 11
        // characters are taken. Without a '#' the npos wraps to a huge count, which substr cuts at
        // the end. After a leading '#' there is no query.
        if (target[q] == '?')
            query = target.substr(q + 1, target.find('#', q) - q - 1);
        target = target.substr(0, q);
    }
    // HEAD is accepted wherever GET is and gives the same ApiRequest; the difference is not
    // recorded in it.
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";

    auto simple = [&](ApiRequest::Kind kind, bool wantPost) -> ApiResult {
        if (wantPost ? !post : !get)
            return fail(405, "method not allowed", "", wantPost ? "POST" : "GET, HEAD");
        ApiRequest req;
        req.kind = kind;
        return req;
    };

    if (target == "/" || target == "/index.html")
        return simple(ApiRequest::Kind::Page, false);
    if (target == "/api/state")
        return simple(ApiRequest::Kind::State, false);
    if (target == "/api/layout")
        return simple(ApiRequest::Kind::Layout, false);
    if (target == "/api/automations")
        return simple(ApiRequest::Kind::Automations, false);
    if (target == "/api/events") {
        ApiResult result = simple(ApiRequest::Kind::Events, false);
        if (auto *req = std::get_if<ApiRequest>(&result))
            req->batch = hasParameter(query, "batch=lines");
        return result;
    }

    // The rest take POST with a JSON body (or none).
    std::optional<ApiRequest::Kind> kind;
    int id = 0;
    const std::string_view trains = "/api/trains/";
    const std::string_view elements = "/api/elements/";
    const std::string_view automations = "/api/automations/";
    std::string name;
    // parseAutomation has checked path, name and method already. Only its kind and name are
    // carried on, so that the size, content type and body checks below apply to automations as
    // well.
    if (target.substr(0, automations.size()) == automations) {
        ApiResult result = parseAutomation(target.substr(automations.size()), post);
        const auto *req = std::get_if<ApiRequest>(&result);
        if (req == nullptr)
            return result;
        kind = req->kind;
        name = req->name;
    } else if (target == "/api/power") {
        kind = ApiRequest::Kind::Power;
    } else if (target == "/api/stop") {
        kind = ApiRequest::Kind::Stop;
    } else if (target.substr(0, trains.size()) == trains) {
        std::string_view rest = target.substr(trains.size());
        const std::string_view halt = "/halt";
        // The comparison is strictly greater so that an id must remain: in "/api/trains//halt" the
        // rest is just "/halt", which is then read as an id and ends as 404. "3/halt" leaves "3".
        if (rest.size() > halt.size() && rest.substr(rest.size() - halt.size()) == halt) {
            rest.remove_suffix(halt.size());
            kind = ApiRequest::Kind::Halt;
        } else {
            kind = ApiRequest::Kind::Train;
        }
        id = parseId(rest, LayoutModel::kTrains);
    } else if (target.substr(0, elements.size()) == elements) {
        std::string_view rest = target.substr(elements.size());
        const std::string_view init = "/init";
        if (rest.size() > init.size() && rest.substr(rest.size() - init.size()) == init) {
            rest.remove_suffix(init.size());
            kind = ApiRequest::Kind::ElementInit;
        } else {
            kind = ApiRequest::Kind::Element;
        }
        id = parseId(rest, LayoutModel::kElements);
    } else {
        return notFound();
    }
    // Id 0 is parseId's sign for no valid id. Only these four kinds carry an id; for the others it
    // stays 0 and means nothing.
    if ((*kind == ApiRequest::Kind::Train || *kind == ApiRequest::Kind::Halt ||
         *kind == ApiRequest::Kind::Element || *kind == ApiRequest::Kind::ElementInit) &&
        id == 0)
        return notFound();
    if (!post)
        return fail(405, "method not allowed", "", "POST");
    // Tested before parsing, so the JSON parser never sees more than kMaxBody bytes.
    if (body.size() > kMaxBody)
        return fail(413, "body too large");
    // A form or a text a foreign page may send without asking is never taken.
    if ((!body.empty() || !contentType.empty()) && !isJson(contentType))
        return fail(415, "body must be sent as application/json");

    auto parsed = parseObject(body);
    if (auto *e = std::get_if<ApiError>(&parsed))
        return *e;
    const Json &doc = std::get<Json>(parsed);

    ApiRequest req;
    req.kind = *kind;
    req.id = id;
    req.name = std::move(name);
    switch (*kind) {
    case ApiRequest::Kind::Power: {
        if (auto e = onlyFields(doc, {"on"}))
            return *e;
        std::optional<bool> on;
        if (auto e = boolField(doc, "on", &on))
            return *e;
        // boolField lets a missing field pass, so the requirement is enforced here; an empty body,
        // read as {}, ends here too.
        if (!on)
            return fail(400, "on is required", "on");
        req.on = *on;
        return req;
    }
    case ApiRequest::Kind::Train:
        return parseTrain(doc, id);
    case ApiRequest::Kind::Element: {
        if (auto e = onlyFields(doc, {"straight"}))
            return *e;
        std::optional<bool> straight;
        if (auto e = boolField(doc, "straight", &straight))
            return *e;
        if (!straight)
            return fail(400, "straight is required", "straight");
        req.straight = *straight;
        return req;
    }
    default:
        // Halt, stop, an element's init and an automation's start and stop take no fields.
        if (!doc.empty())
            return fail(400, "unknown field", doc.begin().key());
        return req;
    }
}

// Status and allow are not part of the text, so the caller has to put them into the response
// itself. A missing field is written as null, not left out.
std::string errorJson(const ApiError &error)
{
    Json doc = {{"error", error.message}};
    doc["field"] = error.field.empty() ? Json(nullptr) : Json(error.field);
    return doc.dump();
}

namespace {

// Speed, direction and function come from the model; name and steps come from the layout file and
// are null when it does not describe this train.
Json train(const LayoutModel &model, int id)
{
    const LayoutModel::Train &t = model.train(id);
    const LayoutFile::Train *named = model.layout().train(id);
    Json doc = {{"id", id},
                {"speed", t.step},
                {"direction", t.forward ? "forward" : "reverse"},
                {"function", !t.functions.empty() && t.functions[0]}};
    doc["name"] = named != nullptr ? Json(named->name) : Json(nullptr);
    doc["steps"] = named != nullptr && named->steps ? Json(*named->steps) : Json(nullptr);
    return doc;
}

const char *kindName(LayoutFile::Kind kind)
{
    return kind == LayoutFile::Kind::Signal ? "signal" : "turnout";
}

// straight: straight (a turnout) or green (a signal), whichever position that is for it;
// position: the layout's own, as SRCP sets it.
Json element(const LayoutModel &model, int id)
{
    const LayoutModel::Element &e = model.element(id);
    const LayoutFile::Element *named = model.layout().element(id);
    Json doc = {{"id", id}};
    // A negative position means that it is not known. It has to be tested first, or an unknown
    // element would be shown as not straight.
    doc["straight"] = e.position < 0 ? Json(nullptr) : Json(e.position == model.straightPosition(id));
    doc["position"] = e.position < 0 ? Json(nullptr) : Json(e.position);
    doc["name"] = named != nullptr ? Json(named->name) : Json(nullptr);
    doc["kind"] = named != nullptr ? Json(kindName(named->kind)) : Json(nullptr);
    return doc;
}

Json contactName(const LayoutModel &model, int address)
{
    const LayoutFile::Contact *named = model.layout().contact(address);
    return named != nullptr ? Json(named->name) : Json(nullptr);
}

Json line(const LineStatus &s)
{
    Json doc = {{"up", s.up}};
    doc["error"] = s.error ? Json(errorCode(s.error)) : Json(nullptr);
    // The first that applies wins: the reason given, the text of the error code, then the missing
    // poll answers for a line that is down with nothing else to report. Otherwise it is null.
    doc["errorText"] = !s.reason.empty() ? Json(s.reason)
                       : s.error          ? Json(errorText(s.error))
                       : !s.up && !s.answering ? Json("no poll answered")
                                               : Json(nullptr);
    // Seconds until the daemon starts the engine again, to a tenth.
    doc["retryIn"] = s.retryInMs < 0 ? Json(nullptr) : Json(static_cast<double>((s.retryInMs + 99) / 100) / 10);
    // The cast to long long cuts rather than rounds: 123.47 becomes 1234 and then 123.4.
    // pollCycleMs is treated the same way.
    doc["bytesPerSecond"] = static_cast<double>(static_cast<long long>(s.bytesPerSecond * 10)) / 10;
    doc["pollCycleMs"] = static_cast<double>(static_cast<long long>(s.pollCycleMs * 10)) / 10;
    doc["commandsWaiting"] = s.commandsWaiting;
    doc["bytesSent"] = s.bytesSent;
    doc["bytesReceived"] = s.bytesReceived;
    return doc;
}

// Only initialised trains and elements are listed, so an id that is absent here is not an error.
// The ids run from 1, which leaves 0 free as parseId's refusal.
Json state(const LayoutModel &model, const LineStatus &s)
{
    Json trains = Json::array();
    for (int id = 1; id <= LayoutModel::kTrains; ++id)
        if (model.train(id).initialised)
            trains.push_back(train(model, id));
    Json elements = Json::array();
    for (int id = 1; id <= LayoutModel::kElements; ++id)
        if (model.element(id).initialised)
            elements.push_back(element(model, id));
    // Only the addresses of contacts that are set are listed; one that is missing from the array
    // is clear.
    Json contacts = Json::array();
    for (int a = 1; a <= model.contactCount(); ++a)
        if (model.contact(a))
            contacts.push_back(a);
    Json contactNames = Json::object();
    // The layout file may name contacts beyond those the model has; these are skipped. The address
    // becomes a string because JSON object keys must be strings.
    for (const LayoutFile::Contact &c : model.layout().contacts)
        if (model.validContact(c.address))
            contactNames[std::to_string(c.address)] = c.name;
    const std::optional<bool> power = model.power();
    return Json{{"power", power ? Json(*power) : Json(nullptr)},
                {"line", line(s)},
                {"modules", model.contactCount() / 16},
                {"trains", std::move(trains)},
                {"elements", std::move(elements)},
                {"contacts", std::move(contacts)},
                {"contactNames", std::move(contactNames)}};
}

} // namespace

std::string stateJson(const LayoutModel &model, const LineStatus &line)
{
    return state(model, line).dump();
}

namespace {

Json automation(const AutomationStatus &a)
{
    Json doc = {{"name", a.name}, {"file", a.file}, {"autostart", a.autostart}, {"state", stateText(a.state)}};
    doc["error"] = a.error.empty() ? Json(nullptr) : Json(a.error);
    return doc;
}

Json automationList(const std::vector<AutomationStatus> &list)
{
    Json doc = Json::array();
    for (const AutomationStatus &a : list)
        doc.push_back(automation(a));
    return doc;
}

// The engine's texts are the file's and the script's: a byte that is not UTF-8 is
// replaced rather than thrown over.
std::string dumped(const Json &doc)
{
    // An indent of -1 writes everything on one line, and line breaks inside strings are escaped. A
    // batched event stream separates its events by newlines, so an event text must not hold a raw
    // one.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string stateEventJson(const LayoutModel &model, const LineStatus &line,
                           const std::vector<AutomationStatus> *automations)
{
    Json doc = {{"type", "state"}, {"state", state(model, line)}};
    // A null pointer leaves the key out altogether, while an empty list is written as [], so a
    // reader can tell the two apart.
    if (automations != nullptr)
        doc["automations"] = automationList(*automations);
    return dumped(doc);
}

std::string automationsJson(const std::vector<AutomationStatus> &list)
{
    return dumped(automationList(list));
}

std::string automationEventJson(const AutomationStatus &status)
{
    return dumped(Json{{"type", "automation"}, {"automation", automation(status)}});
}

// The automation's own object with one more key, reason, which is null when the text is empty.
std::string automationAnswerJson(const AutomationStatus &status, const std::string &reason)
{
    Json doc = automation(status);
    doc["reason"] = reason.empty() ? Json(nullptr) : Json(reason);
    return dumped(doc);
}

// Accepts well-formed UTF-8 without control characters or marks that change the direction of text.
// The limit kMaxName counts bytes, not characters.
bool possibleName(std::string_view name)
{
    if (name.empty() || name.size() > LayoutFile::kMaxName)
        return false;
    // The index moves by whole sequences, so at the top of the loop it is at a lead byte; a stray
    // continuation byte falls into the last branch below and is refused.
    for (size_t i = 0; i < name.size();) {
        const unsigned char ch = static_cast<unsigned char>(name[i]);
        if (ch < 0x20 || ch == 0x7f)
            return false;
        if (ch < 0x80) {
            ++i;
            continue;
        }
        // The length of the sequence, and the range of its second byte (no overlong form,
        // no surrogate, nothing beyond U+10FFFF).
        size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        // Lead bytes 0xc0 and 0xc1 are left out because they could only encode ASCII a second
        // time: C1 BF would be U+007F.
        if (ch >= 0xc2 && ch <= 0xdf) {
            length = 2;
        } else if (ch >= 0xe0 && ch <= 0xef) {
            length = 3;
            // After 0xe0 a second byte below 0xa0 would be overlong (E0 9F BF is U+07FF, which
            // fits in two bytes). After 0xed one above 0x9f would be a surrogate (ED A0 80 is
            // U+D800).
            low = ch == 0xe0 ? 0xa0 : 0x80;
            high = ch == 0xed ? 0x9f : 0xbf;
        } else if (ch >= 0xf0 && ch <= 0xf4) {
            length = 4;
            low = ch == 0xf0 ? 0x90 : 0x80;
            // F4 8F BF BF is U+10FFFF, the last code point; F4 90 80 80 would already be U+110000.
            high = ch == 0xf4 ? 0x8f : 0xbf;
        } else {
            return false;
        }
        // A sequence cut off by the end of the name is refused here, before its further bytes are
        // read.
        if (i + length > name.size())
            return false;
        const unsigned char second = static_cast<unsigned char>(name[i + 1]);
        if (second < low || second > high)
            return false;
        for (size_t k = 2; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(name[i + k]);
            if (next < 0x80 || next > 0xbf)
                return false;
        }
        const unsigned char third = length > 2 ? static_cast<unsigned char>(name[i + 2]) : 0;
        // C1 controls; the bidirectional embeddings and overrides, and the isolates.
        if (ch == 0xc2 && second <= 0x9f)
            return false;
        // E2 80 AA to E2 80 AE are U+202A to U+202E, and E2 81 A6 to E2 81 A9 are U+2066 to
        // U+2069. They could make a name display in another order than it is stored.
        if (ch == 0xe2 && ((second == 0x80 && third >= 0xaa && third <= 0xae) ||
                           (second == 0x81 && third >= 0xa6 && third <= 0xa9)))
            return false;
        i += length;
    }
    return true;
}

// The change gives only the group, the id and the kind; the values are read from the model, which
// must therefore have taken the change already.
std::string changeEventJson(const LayoutModel &model, const LayoutModel::Change &change)
{
    const char *kind = change.kind == LayoutModel::Kind::Init ? "init"
                       : change.kind == LayoutModel::Kind::Term ? "term"
                                                                : "set";
    switch (change.group) {
    case LayoutModel::Group::Power:
        return Json{{"type", "power"}, {"on", model.power() ? Json(*model.power()) : Json(nullptr)}}.dump();
    case LayoutModel::Group::Train:
        return Json{{"type", "train"}, {"change", kind}, {"train", train(model, change.id)}}.dump();
    case LayoutModel::Group::Element:
        return Json{{"type", "element"}, {"change", kind}, {"element", element(model, change.id)}}
            .dump();
    case LayoutModel::Group::Contact:
        break;
    }
    // Only contacts get here. Modules count from 0 and contacts within one from 1: address 16 is
    // module 0, contact 16, and address 17 is module 1, contact 1.
    const int address = change.id;
    return Json{{"type", "contact"},
                {"address", address},
                {"module", (address - 1) / 16},
                {"contact", (address - 1) % 16 + 1},
                {"value", model.contact(address)},
                {"name", contactName(model, address)}}
        .dump();
}

// Both types carry the same line object; health changes only the type the reader sees.
std::string lineEventJson(const LineStatus &s, bool health)
{
    return Json{{"type", health ? "health" : "line"}, {"line", line(s)}}.dump();
}

namespace {

const char *tileKind(Diagram::Kind kind)
{
    switch (kind) {
    case Diagram::Kind::Track: return "track";
    case Diagram::Kind::Turnout: return "turnout";
    case Diagram::Kind::Signal: return "signal";
    case Diagram::Kind::Crossing: return "crossing";
    case Diagram::Kind::Buffer: return "buffer";
    case Diagram::Kind::Label: return "label";
    }
    return "track";
}

// The tiles as the reader made them: each with its ends, and what it names.
Json diagram(const Diagram &d)
{
    Json tiles = Json::array();
    for (const Diagram::Tile &t : d.tiles) {
        Json ends = Json::array();
        for (Way way : t.ends)
            ends.push_back(wayName(way));
        // Four keys are on every tile. The ones added below appear only where they apply, so a
        // reader has to test for them; a negative block means that the tile belongs to none.
        Json tile = {{"column", t.column}, {"row", t.row}, {"kind", tileKind(t.kind)}, {"ends", std::move(ends)}};
        if (t.kind == Diagram::Kind::Turnout || t.kind == Diagram::Kind::Signal)
            tile["element"] = t.element;
        if (t.kind == Diagram::Kind::Turnout)
            tile["hand"] = t.left ? "left" : "right";
        if (t.kind == Diagram::Kind::Label)
            tile["text"] = t.text;
        if (t.block >= 0)
            tile["block"] = t.block;
        tiles.push_back(std::move(tile));
    }
    Json blocks = Json::array();
    for (const Diagram::Block &b : d.blocks)
        blocks.push_back(Json{{"key", std::string(1, b.key)}, {"name", b.name}, {"contacts", b.contacts}});
    return Json{{"columns", d.columns}, {"rows", d.rows}, {"tiles", std::move(tiles)}, {"blocks", std::move(blocks)}};
}

} // namespace

// Describes the layout file, not the state: nothing here depends on what is initialised or
// switched. Its keys are singular (train, element, contact), unlike the plural ones of the state.
std::string layoutJson(const LayoutModel &model)
{
    const LayoutFile &file = model.layout();
    Json trains = Json::array();
    for (const LayoutFile::Train &t : file.trains) {
        Json doc = {{"id", t.id}, {"name", t.name}};
        doc["steps"] = t.steps ? Json(*t.steps) : Json(nullptr);
        trains.push_back(std::move(doc));
    }
    Json elements = Json::array();
    // The name of the last key depends on the kind: a signal has green, a turnout has straight,
    // both filled from the same member.
    for (const LayoutFile::Element &e : file.elements)
        elements.push_back(Json{{"id", e.id},
                                {"name", e.name},
                                {"kind", kindName(e.kind)},
                                {e.kind == LayoutFile::Kind::Signal ? "green" : "straight", e.straight}});
    Json contacts = Json::array();
    for (const LayoutFile::Contact &c : file.contacts) {
        Json doc = {{"address", c.address},
                    {"module", (c.address - 1) / 16},
                    {"contact", (c.address - 1) % 16 + 1},
                    {"name", c.name}};
        doc["active_ms"] = c.activeMs ? Json(*c.activeMs) : Json(nullptr);
        doc["inactive_ms"] = c.inactiveMs ? Json(*c.inactiveMs) : Json(nullptr);
        contacts.push_back(std::move(doc));
    }
    Json doc = Json::object();
    doc["modules"] = file.modules ? Json(*file.modules) : Json(nullptr);
    doc["train"] = std::move(trains);
    doc["element"] = std::move(elements);
    doc["contact"] = std::move(contacts);
    doc["diagram"] = file.diagram ? diagram(*file.diagram) : Json(nullptr);
    return doc.dump();
}

std::string trainJson(const LayoutModel &model, int id)
{
    return train(model, id).dump();
}

std::string elementJson(const LayoutModel &model, int id)
{
    return element(model, id).dump();
}

namespace {

// Decimal, 1 to 5 digits, at most 65535.
bool validPort(std::string_view port)
{
    // Five digits at most keep the sum small enough for a long, whose least range goes far beyond
    // 99999. Port 0 and leading zeros pass, an empty text does not.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return false;
    long value = 0;
    for (char ch : port)
        value = value * 10 + (ch - '0');
    return value <= 65535;
}

// Letters, digits, '-', '_' and '.': what a host name or an IPv4 address is made of.
bool nameCharacters(std::string_view name)
{
    return std::all_of(name.begin(), name.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.';
    });
}

} // namespace

// Malformed means that the text is no possible host, Foreign that it is a proper name but not one
// of this machine. Literal addresses, localhost, the machine's name and that name with .local are
// allowed.
HostCheck checkHost(std::string_view host, std::string_view machineName)
{
    if (host.empty())
        return HostCheck::Malformed;
    std::string_view name = host;
    if (name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos)
            return HostCheck::Malformed;
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1))))
            return HostCheck::Malformed;
        // For "[::1]:80" the bracket closes at 4, so substr(1, 3) gives "::1" and the rest is
        // ":80". Empty brackets give an empty text, which is no address.
        boost::system::error_code ec;
        boost::asio::ip::make_address_v6(std::string(name.substr(1, close - 1)), ec);
        return ec ? HostCheck::Malformed : HostCheck::Allowed;
    }
    // An IPv6 address without brackets fails here: in "::1" the first colon is at 0, and ":1" is
    // no port.
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
        if (!validPort(name.substr(colon + 1)))
            return HostCheck::Malformed;
        name = name.substr(0, colon);
    }
    if (name.empty() || !nameCharacters(name))
        return HostCheck::Malformed;
    // The error code serves as the test for an IPv4 address. Any such address passes, whether or
    // not it is this machine's; only names are compared further.
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(std::string(name), ec);
    if (!ec)
        return HostCheck::Allowed;
    // A fully qualified name may end in a dot, so "localhost." is the same as "localhost".
    if (name.back() == '.')
        name.remove_suffix(1);
    if (sameName(name, "localhost"))
        return HostCheck::Allowed;
    // Must come before the comparisons below: with an empty machine name the host ".local" would
    // match as the machine's own.
    if (machineName.empty())
        return HostCheck::Foreign;
    if (sameName(name, machineName))
        return HostCheck::Allowed;
    const std::string_view local = ".local";
    // The size is compared first: it ensures that both substr calls stay inside the name, since
    // substr throws for a start beyond the end.
    const bool ours = name.size() == machineName.size() + local.size() &&
                      sameName(name.substr(0, machineName.size()), machineName) &&
                      sameName(name.substr(machineName.size()), local);
    return ours ? HostCheck::Allowed : HostCheck::Foreign;
}

bool originAllowed(std::string_view origin, std::string_view host)
{
    if (origin.empty())
        return true;
    const std::string_view scheme = "http://";
    return origin.size() == scheme.size() + host.size() && origin.substr(0, scheme.size()) == scheme &&
           sameName(origin.substr(scheme.size()), host);
}

} // namespace vantrod::web
