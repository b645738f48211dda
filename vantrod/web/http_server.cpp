#include "http_server.h"

#include "http_api.h"
#include "log.h"
#include "panel_page.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <climits>
#include <deque>
#include <optional>

namespace vantrod::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr unsigned kHeaderLimit = 8192;
// An event stream's write buffer above this is given back once written.
constexpr size_t kKeptBuffer = 64 * 1024;
constexpr auto kHealthEvery = std::chrono::seconds(1);
const char *const kPageSecurity =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string peerText(const tcp::endpoint &peer)
{
    const std::string host = peer.address().to_string();
    return (peer.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(peer.port());
}

std::string machineName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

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

// One WebSocket on /api/events: the state first, then every change, in order.
class EventSession : public std::enable_shared_from_this<EventSession> {
public:
    // A plain socket below: the stream's own timer keeps the pings and time-outs.
    // batch: everything waiting goes out as one message, an event a line; otherwise
    // each event is a message of its own.
    EventSession(HttpServer &server, tcp::socket &&socket, std::string peer, bool batch)
        : server_(server), ws_(std::move(socket)), peer_(std::move(peer)), batch_(batch)
    {
    }

    void run(http::request<http::string_body> req)
    {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(4096);
        // A batch goes out as one frame, straight from its buffer.
        ws_.auto_fragment(false);
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->closed_ = true;
                return;
            }
            self->server_.addEvents(self);
            self->read();
        });
    }

    // Queues a message; past the backlog the page is dropped.
    void send(const std::string &message)
    {
        if (closed_)
            return;
        if (pendingBytes_ + message.size() + 1 > server_.settings_.eventBacklogBytes) {
            logLine("http: event stream of " + peer_ + " dropped: it does not read");
            close();
            return;
        }
        pending_.push_back(message);
        pendingBytes_ += message.size() + 1;
        if (!writing_)
            write();
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        pending_.clear();
        pendingBytes_ = 0;
        beast::error_code ignored;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
        server_.removeEvents(this);
    }

private:
    // The next message: everything waiting, one event a line, when batching; else the
    // oldest event.
    void write()
    {
        writing_ = true;
        if (batch_) {
            out_.clear();
            for (const std::string &event : pending_) {
                if (!out_.empty())
                    out_ += '\n';
                out_ += event;
            }
            pending_.clear();
            pendingBytes_ = 0;
        } else {
            out_.swap(pending_.front());
            pending_.pop_front();
            pendingBytes_ -= out_.size() + 1;
        }
        ws_.text(true);
        ws_.async_write(asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->closed_)
                return;
            if (ec) {
                self->close();
                return;
            }
            self->writing_ = false;
            // A burst's buffer is not kept for the quiet that follows.
            if (self->out_.capacity() > kKeptBuffer)
                self->out_ = std::string();
            if (!self->pending_.empty())
                self->write();
        });
    }

    // Pages send nothing; reading keeps pings answered and sees the close.
    void read()
    {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (self->closed_)
                return;
            if (ec) {
                self->close();
                return;
            }
            self->in_.consume(self->in_.size());
            self->read();
        });
    }

    HttpServer &server_;
    websocket::stream<tcp::socket> ws_;
    std::string peer_;
    beast::flat_buffer in_;
    const bool batch_;
    std::deque<std::string> pending_;  // events not yet written
    size_t pendingBytes_ = 0;          // their size, a newline each
    std::string out_;                  // the message being written
    bool writing_ = false;
    bool closed_ = false;
};

// One HTTP connection: requests one after another, until it closes or goes idle.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(HttpServer &server, tcp::socket &&socket, std::string peer)
        : server_(server), stream_(std::move(socket)), peer_(std::move(peer))
    {
    }

    void read()
    {
        parser_.emplace();
        parser_->body_limit(kMaxBody);
        parser_->header_limit(kHeaderLimit);
        stream_.expires_after(server_.settings_.idleTimeout);
        // The header first: how the body is framed is checked before a byte of it is read.
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) {
                                    self->onHeader(ec);
                                });
    }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
        server_.removeHttp(this);
    }

private:
    void onHeader(beast::error_code ec)
    {
        if (closed_)
            return;
        if (ec)
            return onRead(ec);
        const auto &head = parser_->get();
        if (head.count(http::field::transfer_encoding) > 0 &&
            (head.count(http::field::transfer_encoding) > 1 ||
             !loneChunked(field(head, http::field::transfer_encoding)))) {
            // Read otherwise, the body would be taken for the next request.
            respondError(ApiError{400, "transfer coding not supported: only chunked", "", ""},
                         head.version(), false);
            return;
        }
        if (parser_->is_done())
            return onRead(ec);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec2, size_t) {
                             self->onRead(ec2);
                         });
    }

    void onRead(beast::error_code ec)
    {
        if (closed_)
            return;
        if (ec == http::error::body_limit) {
            respondError(ApiError{413, "body too large", "", ""}, 11, false);
            return;
        }
        if (ec == http::error::header_limit) {
            respondError(ApiError{431, "header too large", "", ""}, 11, false);
            return;
        }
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

    void handle(http::request<http::string_body> req)
    {
        const unsigned version = req.version();
        const bool keepAlive = req.keep_alive();
        const std::string_view host = field(req, http::field::host);
        const size_t hosts = req.count(http::field::host);
        if (hosts > 1 || (hosts == 1 && checkHost(host, server_.machineName_) == HostCheck::Malformed) ||
            (hosts == 0 && version >= 11)) {
            respondError(ApiError{400, hosts > 1 ? "more than one Host" : "bad Host", "", ""},
                         version, false);
            return;
        }
        if (hosts == 0 || checkHost(host, server_.machineName_) != HostCheck::Allowed) {
            respondError(ApiError{403, "host name not served: open the panel by its address", "", ""},
                         version, false);
            return;
        }
        const std::string method(req.method_string());
        const ApiResult result = parseRequest(method, std::string_view(req.target().data(),
                                                                        req.target().size()),
                                              field(req, http::field::content_type), req.body());
        if (const auto *error = std::get_if<ApiError>(&result)) {
            respondError(*error, version, keepAlive);
            return;
        }
        const ApiRequest &api = std::get<ApiRequest>(result);
        // A request another site's page makes: only a visit to the page itself is served.
        const bool visit = api.kind == ApiRequest::Kind::Page &&
                           sameText(field(req, "Sec-Fetch-Mode"), "navigate");
        if (sameText(field(req, "Sec-Fetch-Site"), "cross-site") && !visit) {
            respondError(ApiError{403, "cross-site request refused", "", ""}, version, false);
            return;
        }
        const bool changes = api.kind != ApiRequest::Kind::Page && api.kind != ApiRequest::Kind::State;
        if (changes && !originAllowed(field(req, http::field::origin), host)) {
            respondError(ApiError{403, "cross-origin request refused", "", ""}, version, false);
            return;
        }
        LayoutModel &model = server_.model_;
        switch (api.kind) {
        case ApiRequest::Kind::Page:
            respond(http::status::ok, std::string(panelPage()), "text/html; charset=utf-8",
                    version, keepAlive, req.method() == http::verb::head);
            return;
        case ApiRequest::Kind::State:
            respond(http::status::ok, stateJson(model, server_.line_), "application/json", version,
                    keepAlive, req.method() == http::verb::head);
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
            const bool on = api.kind == ApiRequest::Kind::Power && api.on;
            if (!model.setPower(on))
                return refused(version, keepAlive);
            respond(http::status::ok, std::string("{\"power\":") + (on ? "true}" : "false}"),
                    "application/json", version, keepAlive);
            return;
        }
        case ApiRequest::Kind::Train: {
            const LayoutModel::Train &t = model.train(api.id);
            std::vector<bool> functions = t.functions;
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
            if (!model.driveTrain(api.id, 2, 0, LayoutModel::kSteps, {}))
                return refused(version, keepAlive);
            respond(http::status::ok, trainJson(model, api.id), "application/json", version,
                    keepAlive);
            return;
        case ApiRequest::Kind::Element: {
            const int position = api.straight ? 0 : 1;
            if (!model.switchElement(api.id, position, position, 1))
                return refused(version, keepAlive);
            respond(http::status::ok, elementJson(model, api.id), "application/json", version,
                    keepAlive);
            return;
        }
        case ApiRequest::Kind::ElementInit:
            // Known from here on, its position as it was: nothing goes to the line.
            if (!model.element(api.id).initialised)
                model.initElement(api.id, LayoutModel::kDefaultProtocol);
            respond(http::status::ok, elementJson(model, api.id), "application/json", version,
                    keepAlive);
            return;
        }
    }

    void refused(unsigned version, bool keepAlive)
    {
        if (server_.model_.lastRefusalBusy()) {
            // The command queue is full: nothing was queued, the client may try again.
            auto res = std::make_shared<http::response<http::string_body>>(
                http::status::service_unavailable, version);
            res->set(http::field::retry_after, "1");
            send(res, errorJson(ApiError{503, "the line is busy: too many commands waiting", "", ""}),
                 "application/json", keepAlive, false);
            return;
        }
        respondError(ApiError{503, "the layout did not take the command", "", ""}, version,
                     keepAlive);
    }

    void upgrade(http::request<http::string_body> req, bool batch)
    {
        if (!originAllowed(field(req, http::field::origin), field(req, http::field::host))) {
            respondError(ApiError{403, "cross-origin request refused", "", ""}, req.version(), false);
            return;
        }
        stream_.expires_never();
        auto events = std::make_shared<EventSession>(server_, stream_.release_socket(), peer_, batch);
        closed_ = true;
        server_.removeHttp(this);
        events->run(std::move(req));
    }

    void respondError(const ApiError &error, unsigned version, bool keepAlive)
    {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(error.status), version);
        if (!error.allow.empty())
            res->set(http::field::allow, error.allow);
        send(res, errorJson(error), "application/json", keepAlive, false);
    }

    void respond(http::status status, std::string body, const char *type, unsigned version,
                 bool keepAlive, bool head = false)
    {
        auto res = std::make_shared<http::response<http::string_body>>(status, version);
        if (std::string_view(type).rfind("text/html", 0) == 0)
            res->set("Content-Security-Policy", kPageSecurity);
        send(res, std::move(body), type, keepAlive, head);
    }

    void send(const std::shared_ptr<http::response<http::string_body>> &res, std::string body,
              const char *type, bool keepAlive, bool head)
    {
        res->set(http::field::server, "vantrod");
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        res->keep_alive(keepAlive);
        res->body() = std::move(body);
        res->prepare_payload();
        if (head)
            res->body().clear();
        stream_.expires_after(server_.settings_.idleTimeout);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](beast::error_code ec, size_t) {
                              if (self->closed_)
                                  return;
                              if (ec || res->need_eof()) {
                                  self->close();
                                  return;
                              }
                              self->read();
                          });
    }

    HttpServer &server_;
    beast::tcp_stream stream_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool closed_ = false;
};

HttpServer::HttpServer(asio::io_context &loop, LayoutModel &model, Settings settings)
    : loop_(loop), model_(model), settings_(std::move(settings)), acceptor_(loop),
      healthTimer_(loop), refusals_(loop, std::chrono::seconds(5)),
      acceptFailures_(loop, std::chrono::seconds(5)), machineName_(machineName())
{
    acceptor_.open(settings_.endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (settings_.endpoint.address().is_v6())
        acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.bind(settings_.endpoint);
    acceptor_.listen();
    model_.subscribe(this);
}

HttpServer::~HttpServer()
{
    model_.unsubscribe(this);
    closeSessions();
}

tcp::endpoint HttpServer::localEndpoint() const
{
    return acceptor_.local_endpoint();
}

void HttpServer::start()
{
    accepting_ = true;
    accept();
    sampleHealth();
}

void HttpServer::stopAccepting()
{
    accepting_ = false;
    beast::error_code ignored;
    acceptor_.close(ignored);
}

void HttpServer::closeSessions()
{
    healthTimer_.cancel();
    auto events = events_;
    for (const auto &session : events)
        session->close();
    events_.clear();
    auto http = http_;
    for (const auto &session : http)
        session->close();
    http_.clear();
}

void HttpServer::accept()
{
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (!accepting_)
            return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            acceptFailures_.note("http: accept failed: " + ec.message());
            auto retry = std::make_shared<asio::steady_timer>(loop_, std::chrono::milliseconds(100));
            retry->async_wait([this, retry](beast::error_code) {
                if (accepting_)
                    accept();
            });
            return;
        }
        beast::error_code peerError;
        const tcp::endpoint peer = socket.remote_endpoint(peerError);
        if (peerError || !settings_.allow.allows(peer.address())) {
            refusals_.note("http: refused connection from " + (peerError ? std::string("?") : peerText(peer)));
            beast::error_code ignored;
            socket.close(ignored);
        } else if (http_.size() + events_.size() >= settings_.maxConnections) {
            refusals_.note("http: refused connection from " + peerText(peer) + ": " +
                           std::to_string(http_.size() + events_.size()) + " connections open, the most allowed");
            // A fresh socket's send buffer takes the answer at once.
            static const std::string body = "{\"error\":\"too many connections\",\"field\":null}";
            static const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                            "Content-Length: " + std::to_string(body.size()) +
                                            "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + body;
            beast::error_code ignored;
            socket.non_blocking(true, ignored);
            socket.write_some(asio::buffer(busy), ignored);
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
        } else {
            // Small messages go out at once rather than wait for the last one's ack.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<HttpSession>(*this, std::move(socket), peerText(peer));
            http_.insert(session);
            session->read();
        }
        accept();
    });
}

void HttpServer::sampleHealth()
{
    if (settings_.health) {
        const auto now = std::chrono::steady_clock::now();
        const LineStatus before = line_;
        line_ = meter_.sample(now, settings_.health());
        // The daemon's line watch logs it; the pages are told.
        if (line_.up != before.up || line_.error != before.error) {
            broadcast(lineEventJson(line_, false));
            lastHealthSent_ = now;
        } else if (now - lastHealthSent_ >= kHealthEvery) {
            broadcast(lineEventJson(line_, true));
            lastHealthSent_ = now;
        }
    }
    healthTimer_.expires_after(settings_.healthInterval);
    healthTimer_.async_wait([this](beast::error_code ec) {
        if (!ec)
            sampleHealth();
    });
}

void HttpServer::layoutChanged(const LayoutModel::Change &change)
{
    if (events_.empty())
        return;
    broadcast(changeEventJson(model_, change));
}

void HttpServer::broadcast(const std::string &message)
{
    if (events_.empty())
        return;
    // A session dropped while sending leaves the set: step past it first.
    for (auto it = events_.begin(); it != events_.end();) {
        auto session = *it++;
        session->send(message);
    }
}

void HttpServer::addEvents(const std::shared_ptr<EventSession> &session)
{
    events_.insert(session);
    session->send(stateEventJson(model_, line_));
}

void HttpServer::removeEvents(EventSession *session)
{
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->get() == session) {
            // Keep it alive until its handlers have run.
            auto keep = *it;
            events_.erase(it);
            asio::post(loop_, [keep] {});
            return;
        }
    }
}

void HttpServer::removeHttp(HttpSession *session)
{
    for (auto it = http_.begin(); it != http_.end(); ++it) {
        if (it->get() == session) {
            auto keep = *it;
            http_.erase(it);
            asio::post(loop_, [keep] {});
            return;
        }
    }
}

} // namespace vantrod::web
