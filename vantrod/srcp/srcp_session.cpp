#include "srcp/srcp_session.h"

#include "log.h"
#include "srcp/srcp_commands.h"
#include "srcp/srcp_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>

namespace vantrod {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Lines a session may have waiting while a WAIT holds it; reading pauses beyond.
const size_t kMaxQueuedLines = 64;
// A WAIT's answer is owed to a peer that sent its last byte for this long at most.
const std::chrono::seconds kDepartedWait{5};
// INIT and TERM a session may send: a burst (a program's start, every device at once),
// then this many a second.
const double kInitTermBurst = 400;
const double kInitTermRate = 100;

} // namespace

int64_t nowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

SrcpSession::SrcpSession(SrcpServer &server, tcp::socket socket, uint64_t id, std::string peer, bool logged,
                         net::PeerCount::Slot slot)
    : server_(server), socket_(std::move(socket)), timer_(server.loop()), goTimer_(server.loop()),
      idleTimer_(server.loop()), lastInput_(std::chrono::steady_clock::now()), initTermTokens_(kInitTermBurst),
      tokensAt_(lastInput_), id_(id), peer_(std::move(peer)), logged_(logged), slot_(std::move(slot))
{
}

void SrcpSession::start()
{
    send(srcp::welcome(server_.settings().version), false);
    const std::chrono::milliseconds timeout = server_.settings().handshakeTimeout;
    if (timeout.count() > 0) {
        goTimer_.expires_after(timeout);
        goTimer_.async_wait([self = shared_from_this(), timeout](boost::system::error_code ec) {
            if (ec || self->running_ || self->closed_)
                return;
            self->close(("(" + self->peer_ + ") closed: no GO within " + std::to_string(timeout.count() / 1000) +
                         " s")
                            .c_str());
        });
    }
    read();
}

void SrcpSession::reply(std::string_view body)
{
    send(srcp::line(nowMillis(), body), true);
}

void SrcpSession::sendState(const std::string &stamped)
{
    stateOwed_ += stamped.size();
    send(stamped, false);
}

void SrcpSession::contactChanged(int address, bool value)
{
    if (!waiting_ || address != waitAddress_ || value != (waitValue_ == 1))
        return;
    endWait(srcp::contactInfo(address, value));
}

void SrcpSession::lineLost()
{
    if (waiting_ && !closed_)
        endWait(srcp::error(srcp::kUnspecifiedError));
}

void SrcpSession::close(const char *why)
{
    if (closed_)
        return;
    closed_ = true;
    waiting_ = false;
    timer_.cancel();
    goTimer_.cancel();
    idleTimer_.cancel();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (why != nullptr && logged_)
        logLine("srcp session " + std::to_string(id_) + " " + why);
    slot_.reset();
    server_.remove(this);
}

void SrcpSession::closeAfterFlush()
{
    if (closed_)
        return;
    closing_ = true;
    if (!writing_)
        close("closed");
}

void SrcpSession::send(const std::string &bytes, bool limited)
{
    if (closed_ || closing_)
        return;
    if (limited && pending_.size() + inFlight_.size() + bytes.size() > server_.settings().outputLimit + stateOwed_) {
        close(("(" + peer_ + ") dropped: output buffer full").c_str());
        return;
    }
    pending_ += bytes;
    write();
}

void SrcpSession::write()
{
    if (writing_ || pending_.empty() || closed_)
        return;
    inFlight_.swap(pending_);
    pending_.clear();
    writing_ = true;
    auto written = [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->writing_ = false;
        self->stateOwed_ -= std::min(self->stateOwed_, n);
        self->inFlight_.clear();
        if (self->closed_)
            return;
        if (ec) {
            self->close("closed: write failed");
            return;
        }
        if (self->pending_.empty()) {
            if (self->closing_)
                self->close("closed");
            else if (self->pending_.capacity() > 4096)
                std::string().swap(self->pending_);  // an idle session keeps no large buffer
            if (self->inFlight_.capacity() > 4096)
                std::string().swap(self->inFlight_);
            return;
        }
        self->write();
    };
    asio::async_write(socket_, asio::buffer(inFlight_), std::move(written));
}

void SrcpSession::read()
{
    // Read on while the daemon stops: a stop sent now is still carried out.
    if (closed_ || closing_ || reading_ || ended_ || queued_.size() >= kMaxQueuedLines)
        return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->reading_ = false;
        if (self->closed_)
            return;
        if (ec == asio::error::eof) {
            // Half-closed: what it sent is still carried out and answered.
            self->ended_ = true;
            self->run();
            if (self->waiting_)
                self->departed();
            return;
        }
        if (ec) {
            self->close("closed");
            return;
        }
        self->lastInput_ = std::chrono::steady_clock::now();
        self->take(self->buffer_.data(), n);
        self->run();
        self->read();
    });
}

// Splits input into lines; a line over the limit becomes one marker entry.
void SrcpSession::take(const char *data, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        if (c == '\n') {
            if (overlong_)
                queued_.push_back(std::string(1, '\n'));  // no line holds a LF: marks one over the limit
            else
                queued_.push_back(std::move(partial_));
            partial_.clear();
            overlong_ = false;
            continue;
        }
        if (overlong_)
            continue;
        partial_ += c;
        // A CR right before the LF does not count towards the limit.
        if (partial_.size() > srcp::kMaxLine + 1 ||
            (partial_.size() == srcp::kMaxLine + 1 && partial_.back() != '\r')) {
            overlong_ = true;
            std::string().swap(partial_);
        }
    }
    if (partial_.empty() && partial_.capacity() > 256)
        std::string().swap(partial_);
}

// While the daemon stops only a stop is carried out; the rest never will be and is
// dropped, so that reading goes on.
void SrcpSession::runStops()
{
    while (!queued_.empty() && !closed_ && !closing_) {
        std::string text = std::move(queued_.front());
        queued_.pop_front();
        if (!running_ || mode_ != srcp::Mode::Command)
            continue;
        const srcp::Parsed p = srcp::parseRequest(text, server_.model().contactCount());
        if (p.code == 0 && p.request.op == srcp::Request::SetPower && !p.request.on && !p.request.check)
            srcp::execute(*this, text);
    }
}

void SrcpSession::run()
{
    if (server_.stopping()) {
        runStops();
        return;
    }
    while (!queued_.empty() && !waiting_ && !paused_ && !closed_ && !closing_ && !server_.stopping()) {
        if (running_ && mode_ == srcp::Mode::Command && !initTermAllowed())
            return;
        std::string text = std::move(queued_.front());
        queued_.pop_front();
        if (mode_ == srcp::Mode::Info && running_)
            continue;  // an info session only listens
        if (text.size() == 1 && text[0] == '\n') {
            reply(srcp::error(srcp::kListTooLong));
            continue;
        }
        if (srcp::splitWords(text).empty())
            continue;  // a blank line asks nothing
        if (running_)
            srcp::execute(*this, text);
        else
            handshake(text);
    }
    if (queued_.empty())
        std::deque<std::string>().swap(queued_);
    if (ended_ && queued_.empty() && !waiting_)
        closeAfterFlush();  // every answer owed is queued
}

bool SrcpSession::initTermAllowed()
{
    const std::string &text = queued_.front();
    if (text.rfind("INIT ", 0) != 0 && text.rfind("TERM ", 0) != 0)
        return true;
    const auto now = std::chrono::steady_clock::now();
    initTermTokens_ = std::min(kInitTermBurst, initTermTokens_ + kInitTermRate *
                                                   std::chrono::duration<double>(now - tokensAt_).count());
    tokensAt_ = now;
    if (initTermTokens_ >= 1) {
        initTermTokens_ -= 1;
        return true;
    }
    // Carried on once a token has come; reading stops once the lines waiting fill up.
    paused_ = true;
    timer_.expires_after(std::chrono::microseconds(static_cast<long>(1e6 / kInitTermRate) + 1));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        self->paused_ = false;
        if (ec || self->closed_)
            return;
        self->run();
        self->read();
    });
    return false;
}

// The peer sent its last byte during a WAIT: the answers are owed a little longer, in
// case it still reads (a half-close), then the slot is given up.
void SrcpSession::departed()
{
    if (!departed_) {
        departed_ = true;
        departedAt_ = std::chrono::steady_clock::now();
    }
    idleTimer_.expires_at(departedAt_ + kDepartedWait);
    idleTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed_ || !self->waiting_)
            return;
        self->close(("(" + self->peer_ + ") closed: gone during a WAIT").c_str());
    });
}

void SrcpSession::armIdle(std::chrono::milliseconds in)
{
    idleTimer_.expires_after(in);
    idleTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && !self->closed_ && !self->ended_)
            self->idleCheck();
    });
}

// A command session that sends nothing for the idle time-out is closed; one that waits
// for a WAIT's answer is not idle.
void SrcpSession::idleCheck()
{
    const std::chrono::milliseconds timeout = server_.settings().idleTimeout;
    const auto silent = std::chrono::steady_clock::now() - lastInput_;
    if (silent < timeout || waiting_) {
        armIdle(waiting_ ? timeout : std::chrono::duration_cast<std::chrono::milliseconds>(timeout - silent) +
                                         std::chrono::milliseconds(1));
        return;
    }
    close(("(" + peer_ + ") closed: nothing sent for " + std::to_string(timeout.count() / 1000) + " s").c_str());
}

void SrcpSession::handshake(const std::string &text)
{
    srcp::Handshake h = srcp::parseHandshake(text);
    switch (h.kind) {
    case srcp::Handshake::Protocol:
        reply("201 OK PROTOCOL SRCP");
        break;
    case srcp::Handshake::ConnectionMode:
        mode_ = h.mode;
        reply("202 OK CONNECTIONMODE");
        break;
    case srcp::Handshake::Go:
        if (mode_ == srcp::Mode::None) {
            reply(srcp::error(srcp::kInsufficientData));
            break;
        }
        running_ = true;
        goTimer_.cancel();
        reply("200 OK GO " + std::to_string(id_));
        if (logged_)
            logLine("srcp session " + std::to_string(id_) + " " + (mode_ == srcp::Mode::Info ? "INFO" : "COMMAND"));
        if (mode_ == srcp::Mode::Command && server_.settings().idleTimeout.count() > 0)
            armIdle(server_.settings().idleTimeout);
        if (mode_ == srcp::Mode::Info)
            server_.infoStarted(shared_from_this());
        break;
    case srcp::Handshake::Error:
        reply(srcp::error(h.code));
        break;
    case srcp::Handshake::Http:
        // A web page's request to this port: nothing of it is carried out.
        close(("(" + peer_ + ") closed: an HTTP request, not SRCP").c_str());
        break;
    }
}

void SrcpSession::startWait(int address, int value, int timeoutSeconds)
{
    LayoutModel &model = server_.model();
    // No contact is read while the line is down: the WAIT could only time out.
    if (server_.lineDown()) {
        reply(srcp::error(srcp::kUnspecifiedError));
        return;
    }
    if (model.contact(address) == (value == 1)) {
        reply(srcp::contactInfo(address, value == 1));
        return;
    }
    if (timeoutSeconds == 0) {
        reply(srcp::error(srcp::kTimeout));
        return;
    }
    waiting_ = true;
    waitAddress_ = address;
    waitValue_ = value;
    server_.waiting(shared_from_this());
    if (ended_)
        departed();  // sent before the last byte: owed no longer than 5 s after it
    timer_.expires_after(std::chrono::seconds(timeoutSeconds));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || !self->waiting_ || self->closed_)
            return;
        self->endWait(srcp::error(srcp::kTimeout));
    });
}

void SrcpSession::endWait(const std::string &body)
{
    waiting_ = false;
    timer_.cancel();
    server_.doneWaiting(this);
    reply(body);
    // Carry on with what the client sent meanwhile, outside the caller's loop.
    asio::post(server_.loop(), [self = shared_from_this()] {
        self->run();
        self->read();
    });
}

} // namespace vantrod
