/*
 * Serves one HTTP connection: reads a request, checks it, acts on the model or the automations and
 * answers with JSON or the page. Control runs in a loop through read(), onHeader(), onRead(),
 * handle() and send(), whose write handler calls read() again while the connection is kept.
 * Pending operations hold a shared pointer to the session, and closed_ tells late handlers to do
 * nothing. Requests that cannot be read or fail the host and origin checks end the connection;
 * errors in an API call need not. An upgrade leaves the loop and gives socket and slot to an
 * EventSession.
 */
#include "http_session.h"

#include "event_session.h"
#include "http_server.h"
#include "panel_page.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <string_view>
#include <variant>
#include <vector>

namespace vantrod::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr unsigned kHeaderLimit = 8192;
// Denies everything, then opens only inline script and style, requests to the panel's own origin,
// and images from there or from data: URLs. Anything the page loads from elsewhere is blocked by
// the browser until it is added here.
const char *const kPageSecurity =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The view points into req and is valid only while req is neither changed nor moved. An absent
// field and an empty one look the same, and of a repeated field only the first is seen; callers to
// whom this matters use count() as well.
template <class Name>
std::string_view field(const http::request<http::string_body> &req, Name name)
{
    auto it = req.find(name);
    if (it == req.end())
        return {};
    return std::string_view(it->value().data(), it->value().size());
}

bool sameText(std::string_view a, std::string_view b)
{
    return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// "chunked" alone (any case, blanks around it): the one transfer coding taken.
bool loneChunked(std::string_view value)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return sameText(value, "chunked");
}

} // namespace

HttpSession::HttpSession(HttpServer &server, tcp::socket &&socket, std::string peer, net::PeerCount::Slot slot)
    : server_(server), stream_(std::move(socket)), peer_(std::move(peer)), slot_(std::move(slot))
{
}

// Starts one request; called for a new connection and again after each answer that keeps it open.
void HttpSession::read()
{
    // A parser serves a single message, so each request gets a new one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kHeaderLimit);
    // This deadline is not renewed in onHeader, so it covers the wait for a request, its header
    // and its body together.
    stream_.expires_after(server_.settings().idleTimeout);
    // The header first: how the body is framed is checked before a byte of it is read.
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                                self->onHeader(ec);
                            });
}

void HttpSession::close()
{
    if (closed_)
        return;
    // Set before the socket is closed, so that a second call returns at once and the handlers of
    // aborted operations find it set.
    closed_ = true;
    beast::error_code ignored;
    // Errors are ignored because the peer may already have gone; the session has to leave either
    // way.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    slot_.reset();
    // Last, since the set may hold the final reference to this session.
    server_.leaveHttp(this);
}

void HttpSession::onHeader(beast::error_code ec)
{
    if (closed_)
        return;
    if (ec)
        return onRead(ec);
    const auto &head = parser_->get();
    // field() sees only the first line of that name, so a second one is refused by count. A list
    // such as "gzip, chunked" is refused too, as it is not the lone word.
    if (head.count(http::field::transfer_encoding) > 0 &&
        (head.count(http::field::transfer_encoding) > 1 ||
         !loneChunked(field(head, http::field::transfer_encoding)))) {
        // Read otherwise, the body would be taken for the next request.
        respondError(ApiError{400, "transfer coding not supported: only chunked", "", ""},
                     head.version(), false);
        return;
    }
    // A request without a body is complete after its header, and goes on as if the body read had
    // succeeded.
    if (parser_->is_done())
        return onRead(ec);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec2, size_t) {
                         self->onRead(ec2);
                     });
}

void HttpSession::onRead(beast::error_code ec)
{
    if (closed_)
        return;
    // A Content-Length above the limit can fail the header read already, and onHeader passes that
    // error on to here. The connection is not kept: the unread rest of the body would be parsed as
    // the next request.
    if (ec == http::error::body_limit) {
        respondError(ApiError{413, "body too large", "", ""}, 11, false);
        return;
    }
    if (ec == http::error::header_limit) {
        respondError(ApiError{431, "header too large", "", ""}, 11, false);
        return;
    }
    // The parser's errors share one category, which tells a malformed request (answered with 400)
    // from a time-out or a reset (closed without an answer). end_of_stream is in that category too
    // and is excluded by name, being the normal end of a kept connection.
    if (ec) {
        // End of stream, a time-out or a malformed request: the connection ends.
        if (ec != http::error::end_of_stream &&
            ec.category() == http::make_error_code(http::error::bad_target).category()) {
            respondError(ApiError{400, "malformed request", "", ""}, 11, false);
            return;
        }
        close();
        return;
    }
    http::request<http::string_body> req = parser_->release();
    handle(std::move(req));
}

// The checks go from the connection to the content: Host, then method, target and body, then the
// browser's cross-site fields, then Origin. The model is not touched before all of them have
// passed.
void HttpSession::handle(Request req)
{
    const unsigned version = req.version();
    const bool keepAlive = req.keep_alive();
    const std::string_view host = field(req, http::field::host);
    const size_t hosts = req.count(http::field::host);
    // HTTP/1.0 allows a request without Host, so that one is not malformed here; the next test
    // answers it with 403.
    if (hosts > 1 || (hosts == 1 && checkHost(host, server_.machineName()) == HostCheck::Malformed) ||
        (hosts == 0 && version >= 11)) {
        respondError(ApiError{400, hosts > 1 ? "more than one Host" : "bad Host", "", ""},
                     version, false);
        return;
    }
    if (hosts == 0 || checkHost(host, server_.machineName()) != HostCheck::Allowed) {
        respondError(ApiError{403, "host name not served: open the panel by its address", "", ""},
                     version, false);
        return;
    }
    const std::string method(req.method_string());
    const ApiResult result = parseRequest(method, std::string_view(req.target().data(),
                                                                    req.target().size()),
                                          field(req, http::field::content_type), req.body());
    // The body has been read in full by now, so the next request starts where it should and the
    // connection can be kept.
    if (const auto *error = std::get_if<ApiError>(&result)) {
        respondError(*error, version, keepAlive);
        return;
    }
    const ApiRequest &api = std::get<ApiRequest>(result);
    // A request another site's page makes: only a visit to the page itself is served.
    const bool visit = api.kind == ApiRequest::Kind::Page &&
                       sameText(field(req, "Sec-Fetch-Mode"), "navigate");
    // A link on another site that leads to the panel arrives as "cross-site" with the mode
    // "navigate", and is served the page. The same site fetching the state in a script is refused.
    // A client that sends no Sec-Fetch-Site passes on to the Origin test.
    if (sameText(field(req, "Sec-Fetch-Site"), "cross-site") && !visit) {
        respondError(ApiError{403, "cross-site request refused", "", ""}, version, false);
        return;
    }
    // Every kind but the four plain reads. Events counts as one although it changes nothing,
    // because browsers do not hold WebSocket connections to the same-origin policy and leave the
    // Origin for the server to check.
    const bool changes = api.kind != ApiRequest::Kind::Page && api.kind != ApiRequest::Kind::State &&
                         api.kind != ApiRequest::Kind::Layout && api.kind != ApiRequest::Kind::Automations;
    if (changes && !originAllowed(field(req, http::field::origin), host)) {
        respondError(ApiError{403, "cross-origin request refused", "", ""}, version, false);
        return;
    }
    LayoutModel &model = server_.model();
    switch (api.kind) {
    case ApiRequest::Kind::Page:
        respond(http::status::ok, std::string(panelPage()), "text/html; charset=utf-8",
                version, keepAlive, req.method() == http::verb::head);
        return;
    case ApiRequest::Kind::State:
        respond(http::status::ok, stateJson(model, server_.line()), "application/json", version,
                keepAlive, req.method() == http::verb::head);
        return;
    case ApiRequest::Kind::Layout:
        respond(http::status::ok, layoutJson(model), "application/json", version, keepAlive,
                req.method() == http::verb::head);
        return;
    case ApiRequest::Kind::Events:
        if (!websocket::is_upgrade(req)) {
            respondError(ApiError{426, "expected a WebSocket upgrade", "", ""}, version,
                         keepAlive);
            return;
        }
        upgrade(std::move(req), api.batch);
        return;
    case ApiRequest::Kind::Power:
    case ApiRequest::Kind::Stop: {
        // Stop is power off whatever api.on holds; only a Power request can switch it on.
        const bool on = api.kind == ApiRequest::Kind::Power && api.on;
        if (!model.setPower(on))
            return refused(version, keepAlive);
        respond(http::status::ok, std::string("{\"power\":") + (on ? "true}" : "false}"),
                "application/json", version, keepAlive);
        return;
    }
    // Fields the request leaves out keep the model's values: {"speed":5} alone sends the current
    // direction and functions with step 5. The functions are copied, so a refused command leaves
    // the model's own list as it was.
    case ApiRequest::Kind::Train: {
        const LayoutModel::Train &t = model.train(api.id);
        std::vector<bool> functions = t.functions;
        // Makes sure that functions[0] exists before it is read and written below.
        if (functions.empty())
            functions.push_back(false);
        functions[0] = api.function.value_or(functions[0]);
        const bool forward = api.forward.value_or(t.forward);
        const int speed = api.speed.value_or(t.step);
        if (!model.driveTrain(api.id, forward ? 1 : 0, speed, LayoutModel::kSteps, functions))
            return refused(version, keepAlive);
        respond(http::status::ok, trainJson(model, api.id), "application/json", version,
                keepAlive);
        return;
    }
    case ApiRequest::Kind::Halt:
        // Direction 2 is neither the 1 nor the 0 that a Train request sends for forward and
        // reverse.
        if (!model.driveTrain(api.id, 2, 0, LayoutModel::kSteps, {}))
            return refused(version, keepAlive);
        respond(http::status::ok, trainJson(model, api.id), "application/json", version,
                keepAlive);
        return;
    case ApiRequest::Kind::Element: {
        // Straight or green is the position the layout file says it is (0 without one).
        const int straight = model.straightPosition(api.id);
        // If the layout file gives straight as 1, a request for straight sends 1 and the other
        // sends 0; without an entry it is 0 and 1.
        const int position = api.straight ? straight : 1 - straight;
        if (!model.switchElement(api.id, position, position, 1))
            return refused(version, keepAlive);
        respond(http::status::ok, elementJson(model, api.id), "application/json", version,
                keepAlive);
        return;
    }
    // Without automations the list is simply empty, whereas starting or stopping one answers 404.
    case ApiRequest::Kind::Automations: {
        Automations *automations = server_.automations();
        respond(http::status::ok, automations != nullptr ? automationsJson(automations->list()) : "[]",
                "application/json", version, keepAlive, req.method() == http::verb::head);
        return;
    }
    case ApiRequest::Kind::AutomationStart:
    case ApiRequest::Kind::AutomationStop:
        startOrStop(api, version, keepAlive);
        return;
    // An element already initialised is left alone, so repeating the request is harmless and is
    // answered with the element as it stands.
    case ApiRequest::Kind::ElementInit:
        // Known from here on, its position as it was: nothing goes to the line.
        if (!model.element(api.id).initialised)
            model.initElement(api.id, LayoutModel::kDefaultProtocol);
        respond(http::status::ok, elementJson(model, api.id), "application/json", version,
                keepAlive);
        return;
    }
}

// Passes the request on with the peer's name, then maps the outcome: Unknown gives 404, Refused
// 409 with the reason if there is one, and Done 200.
void HttpSession::startOrStop(const ApiRequest &api, unsigned version, bool keepAlive)
{
    Automations *automations = server_.automations();
    if (automations == nullptr) {
        respondError(ApiError{404, "this daemon runs no automations", "", ""}, version, keepAlive);
        return;
    }
    const std::string who = "http " + peer_;
    const Automations::Answer answer = api.kind == ApiRequest::Kind::AutomationStart
                                           ? automations->start(api.name, who)
                                           : automations->stop(api.name, who);
    switch (answer.outcome) {
    case Automations::Answer::Outcome::Unknown:
        respondError(ApiError{404, "no automation of that name", "", ""}, version, keepAlive);
        return;
    case Automations::Answer::Outcome::Refused:
        respondError(ApiError{409, answer.reason.empty() ? "refused" : answer.reason, "", ""}, version,
                     keepAlive);
        return;
    case Automations::Answer::Outcome::Done:
        break;
    }
    // The list is read after the call, so the answer shows the automation's new state. A reason
    // may come with Done as well, and is passed on.
    for (const AutomationStatus &status : automations->list()) {
        if (status.name == api.name) {
            respond(http::status::ok, automationAnswerJson(status, answer.reason), "application/json", version,
                    keepAlive);
            return;
        }
    }
    // Done, yet no longer listed: the list is the layout file's and does not change.
    respondError(ApiError{404, "no automation of that name", "", ""}, version, keepAlive);
}

// To be called right after the model has refused a command: lastRefusalBusy() tells of the latest
// refusal, and another command in between could change it.
void HttpSession::refused(unsigned version, bool keepAlive)
{
    if (server_.model().lastRefusalBusy()) {
        // The command queue is full: nothing was queued, the client may try again.
        auto res = std::make_shared<http::response<http::string_body>>(
            http::status::service_unavailable, version);
        // Built here and not through respondError, which cannot add this field.
        res->set(http::field::retry_after, "1");
        send(res, errorJson(ApiError{503, "the line is busy: too many commands waiting", "", ""}),
             "application/json", keepAlive, false);
        return;
    }
    respondError(ApiError{503, "the layout did not take the command", "", ""}, version,
                 keepAlive);
}

void HttpSession::upgrade(Request req, bool batch)
{
    if (!originAllowed(field(req, http::field::origin), field(req, http::field::host))) {
        respondError(ApiError{403, "cross-origin request refused", "", ""}, req.version(), false);
        return;
    }
    // The HTTP idle limit must not end an event stream, which may be silent for long.
    stream_.expires_never();
    // The slot moves along with the socket, so the peer's count goes on including this connection.
    auto events = std::make_shared<EventSession>(server_, stream_.release_socket(), peer_, batch, std::move(slot_));
    // Marked closed without calling close(), which would shut down the connection just handed
    // over. The session lives until the handler that called it returns.
    closed_ = true;
    server_.leaveHttp(this);
    events->run(std::move(req));
}

void HttpSession::respondError(const ApiError &error, unsigned version, bool keepAlive)
{
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(error.status), version);
    // Only errors that name the permitted methods carry an Allow field.
    if (!error.allow.empty())
        res->set(http::field::allow, error.allow);
    send(res, errorJson(error), "application/json", keepAlive, false);
}

void HttpSession::respond(http::status status, std::string body, const char *type, unsigned version,
                          bool keepAlive, bool head)
{
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    // A prefix test, since the type also carries the charset; JSON answers go without the policy.
    if (std::string_view(type).rfind("text/html", 0) == 0)
        res->set("Content-Security-Policy", kPageSecurity);
    send(res, std::move(body), type, keepAlive, head);
}

// The common end of all answers: sets the shared fields, writes, and then either closes or reads
// the next request.
void HttpSession::send(const std::shared_ptr<Response> &res, std::string body, const char *type, bool keepAlive,
                       bool head)
{
    res->set(http::field::server, "vantrod");
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(keepAlive);
    res->body() = std::move(body);
    res->prepare_payload();
    // Cleared only after prepare_payload() has taken the length: a HEAD for a page of 9000 bytes
    // says Content-Length 9000 and sends no body.
    if (head)
        res->body().clear();
    // A fresh deadline for the write, so that a slow handler or upload does not shorten it, and a
    // peer that stops reading is cut off.
    stream_.expires_after(server_.settings().idleTimeout);
    // The write refers to *res without copying it, so the handler keeps res alive until it is
    // done.
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                          if (self->closed_)
                              return;
                          // need_eof() is true when the answer itself says that the connection
                          // ends, as after keep_alive(false).
                          if (ec || res->need_eof()) {
                              self->close();
                              return;
                          }
                          // The next request is read only once this answer is written, so
                          // pipelined requests are answered one at a time and in order.
                          self->read();
                      });
}

} // namespace vantrod::web
