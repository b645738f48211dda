/*
 * Runs one SRCP client connection on the server's event loop, from the welcome line through the
 * handshake to command execution. Received bytes are cut into lines, queued, and carried out one
 * at a time, while answers collect in one buffer as another is being written. A WAIT stops the
 * queue until a contact report, a lost line or its timer ends it. Pending handlers hold a shared
 * pointer, so the session outlives them, and they check its flags because it may have been closed
 * meanwhile.
 */
#include "srcp_session.h"

#include "log.h"
#include "srcp_commands.h"
#include "srcp_server.h"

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

} // namespace

// Wall-clock time since the epoch, used to stamp replies; it can jump when the system clock is
// set, so don't measure intervals with it.
int64_t nowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

SrcpSession::SrcpSession(SrcpServer &server, tcp::socket socket, uint64_t id, std::string peer)
    : server_(server), socket_(std::move(socket)), timer_(server.loop()), goTimer_(server.loop()), id_(id),
      peer_(std::move(peer))
{
}

// The session must already be owned by a shared_ptr, since the handlers set up here call
// shared_from_this(); the constructor could not do this.
void SrcpSession::start()
{
    send(srcp::welcome(server_.settings().version), false);
    const std::chrono::milliseconds timeout = server_.settings().handshakeTimeout;
    if (timeout.count() > 0) {
        goTimer_.expires_after(timeout);
        goTimer_.async_wait([self = shared_from_this(), timeout](boost::system::error_code ec) {
            // A timer that expired just before cancel() can still report success, so the flags are
            // checked as well as the error code.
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

// Adds the bytes to stateOwed_ and sends them unlimited, so a large state dump does not by itself
// use up the room left for replies.
void SrcpSession::sendState(const std::string &stamped)
{
    stateOwed_ += stamped.size();
    send(stamped, false);
}

// Only a change of the awaited contact to the awaited value ends the WAIT; a change to the other
// value leaves it and its timer running.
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
    // Set before anything is cancelled or removed, so a repeated close() does nothing and handlers
    // still to run return early.
    closed_ = true;
    waiting_ = false;
    timer_.cancel();
    goTimer_.cancel();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (why != nullptr)
        logLine("srcp session " + std::to_string(id_) + " " + why);
    // Comes last: no member is touched after the server has been told to remove this session.
    server_.remove(this);
}

void SrcpSession::closeAfterFlush()
{
    if (closed_)
        return;
    // From here send() drops new output and read() starts nothing; if a write is under way, its
    // handler closes the socket once pending_ is empty.
    closing_ = true;
    if (!writing_)
        close("closed");
}

void SrcpSession::send(const std::string &bytes, bool limited)
{
    if (closed_ || closing_)
        return;
    // Unsent bytes include those in flight. With a limit of 131072, nothing owed and 130000
    // unsent, a reply of 1072 bytes still fits, while 1073 drops the session.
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
    // The buffer handed to async_write must stay unchanged until its handler runs, so new output
    // goes to pending_. Only one write runs at a time, which keeps the bytes in order.
    inFlight_.swap(pending_);
    pending_.clear();
    writing_ = true;
    auto written = [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        self->writing_ = false;
        // Whatever was written counts against the state allowance first, stopping at zero: with
        // 5000 owed, writing 6000 bytes leaves 0.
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
        // Everything queued during the last write goes out together in the next one.
        self->write();
    };
    asio::async_write(socket_, asio::buffer(inFlight_), std::move(written));
}

void SrcpSession::read()
{
    // The queue limit is tested before a read, not per line, so one chunk may push the queue past
    // it. Reading resumes through the call posted by endWait().
    if (closed_ || closing_ || reading_ || ended_ || queued_.size() >= kMaxQueuedLines || server_.stopping())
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
            return;
        }
        if (ec) {
            self->close("closed");
            return;
        }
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
        // With a limit of N, N+1 bytes are kept only while the last is a CR; if another character
        // follows instead of the LF, the size reaches N+2 and the line becomes overlong. The rest
        // is then skipped up to the LF.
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

void SrcpSession::run()
{
    // The conditions are tested again for each line because a command may begin a WAIT or close
    // the session; the remaining lines then stay queued in order.
    while (!queued_.empty() && !waiting_ && !closed_ && !closing_ && !server_.stopping()) {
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
    // When the client half-closes during a WAIT, closing is put off until the run() posted by
    // endWait() gets here.
    if (ended_ && queued_.empty() && !waiting_)
        closeAfterFlush();  // every answer owed is queued
}

void SrcpSession::handshake(const std::string &text)
{
    srcp::Handshake h = srcp::parseHandshake(text);
    switch (h.kind) {
    case srcp::Handshake::Protocol:
        reply("201 OK PROTOCOL SRCP");
        break;
    case srcp::Handshake::ConnectionMode:
        // May be sent again before GO; the last accepted mode counts.
        mode_ = h.mode;
        reply("202 OK CONNECTIONMODE");
        break;
    case srcp::Handshake::Go:
        // GO without a mode is refused but leaves the handshake open, so the client can set one
        // and try again.
        if (mode_ == srcp::Mode::None) {
            reply(srcp::error(srcp::kInsufficientData));
            break;
        }
        running_ = true;
        goTimer_.cancel();
        reply("200 OK GO " + std::to_string(id_));
        logLine("srcp session " + std::to_string(id_) + " " + (mode_ == srcp::Mode::Info ? "INFO" : "COMMAND"));
        // Called after the GO reply is queued, so anything the server then sends to this session
        // follows that reply.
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

// Answers at once if the contact already has the wanted value or the timeout is 0; otherwise the
// session is held until endWait(). Any value other than 1 is treated as off.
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
    // The wait fields are set before the server is told, so they are valid as soon as it can
    // report a contact.
    waiting_ = true;
    waitAddress_ = address;
    waitValue_ = value;
    server_.waiting(shared_from_this());
    timer_.expires_after(std::chrono::seconds(timeoutSeconds));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || !self->waiting_ || self->closed_)
            return;
        self->endWait(srcp::error(srcp::kTimeout));
    });
}

// Shared end of every answered WAIT: the flag is cleared and the timer cancelled before the reply,
// so the same WAIT is not answered twice.
void SrcpSession::endWait(const std::string &body)
{
    waiting_ = false;
    timer_.cancel();
    server_.doneWaiting(this);
    reply(body);
    // Carry on with what the client sent meanwhile, outside the caller's loop.
    asio::post(server_.loop(), [self = shared_from_this()] {
        // Queued lines run first, making room so that read() can start again if the full queue had
        // paused it.
        self->run();
        self->read();
    });
}

} // namespace vantrod
