/*
 * Accepts SRCP connections, carries out their requests on the layout model and passes the model's
 * changes on. Input runs from read through take, which cuts it into lines, to run, which hands
 * them to handshake before GO and to execute after it; answers go through send and write. The
 * server's lists share ownership of the sessions, and a closing session takes itself out of them
 * through remove. The model calls layoutChanged, which ends fitting WAITs and feeds the INFO
 * sessions. Work is chained through handlers on one event loop, with no locks around the shared
 * state.
 */
#include "srcp_server.h"

#include "log.h"
#include "srcp_protocol.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>

namespace vantrod {

namespace asio = boost::asio;
using asio::ip::tcp;
using srcp::Request;

namespace {

// Reads the wall clock, which can jump when the system time is set, so it serves for stamping
// lines; time-outs and deadlines here run on steady clocks.
int64_t nowMillis()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// An IPv6 host goes in brackets to set the port's colon apart: ::1 with port 5000 becomes
// [::1]:5000.
std::string peerText(const tcp::endpoint &peer)
{
    std::string host = peer.address().to_string();
    if (peer.address().is_v6())
        host = "[" + host + "]";
    return host + ":" + std::to_string(peer.port());
}

// Lines a session may have waiting while a WAIT holds it; reading pauses beyond.
const size_t kMaxQueuedLines = 64;
// Refusals and failed accepts are logged at most once in this time.
const std::chrono::seconds kLogEvery{5};

} // namespace

// One client's connection, from the welcome line to the close. It must be owned by a shared_ptr,
// because its pending handlers hold a reference to keep it and its buffers alive. Lines are
// handled strictly one after another: a WAIT leaves the later ones in queued_ until it has been
// answered.
class SrcpSession : public std::enable_shared_from_this<SrcpSession> {
public:
    SrcpSession(SrcpServer &server, tcp::socket socket, uint64_t id, std::string peer)
        : server_(server), socket_(std::move(socket)), timer_(server.loop_), goTimer_(server.loop_), id_(id),
          peer_(std::move(peer))
    {
    }

    uint64_t id() const { return id_; }
    bool closed() const { return closed_; }
    srcp::Mode mode() const { return mode_; }

    // The time-out handler checks running_ as well as the error code, because a timer that has
    // already expired may have its handler queued when GO cancels it.
    void start()
    {
        send(srcp::welcome(server_.settings_.version), false);
        if (server_.settings_.handshakeTimeout.count() > 0) {
            goTimer_.expires_after(server_.settings_.handshakeTimeout);
            auto self = shared_from_this();
            goTimer_.async_wait([self](boost::system::error_code ec) {
                if (ec || self->running_ || self->closed_)
                    return;
                self->close(("(" + self->peer_ + ") closed: no GO within " +
                             std::to_string(self->server_.settings_.handshakeTimeout.count() / 1000) + " s")
                                .c_str());
            });
        }
        read();
    }

    // One body line with the time stamp of now.
    void reply(std::string_view body) { send(srcp::line(nowMillis(), body), true); }
    void sendLine(const std::string &stamped) { send(stamped, true); }
    // A line of the state sent at GO: it does not count towards the output limit,
    // which is for the changes that come after it.
    void sendState(const std::string &stamped)
    {
        stateOwed_ += stamped.size();
        send(stamped, false);
    }

    // A contact change while this session is in a WAIT.
    void contactChanged(int address, bool value)
    {
        // A WAIT for contact 12 to read 1 ignores a change of contact 13, and also 12 going to 0;
        // it stays in force until the right value or the time-out comes.
        if (!waiting_ || address != waitAddress_ || value != (waitValue_ == 1))
            return;
        endWait(srcp::contactInfo(address, value));
    }

    // Closes at once; pending output is lost.
    void close(const char *why)
    {
        // May be called repeatedly and from several paths; the first call does the work. closed_
        // is set before anything else, so handlers still to come see it and return without
        // touching the socket.
        if (closed_)
            return;
        closed_ = true;
        waiting_ = false;
        timer_.cancel();
        goTimer_.cancel();
        boost::system::error_code ec;
        // The forms taking an error code are used because shutdown fails on a connection the peer
        // has already dropped, and that must not throw here.
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        if (why != nullptr)
            logLine("srcp session " + std::to_string(id_) + " " + why);
        // Comes last, since it drops the server's references to this session.
        server_.remove(this);
    }

    // Ends the session once what is queued has been written.
    void closeAfterFlush()
    {
        if (closed_)
            return;
        // From here send discards new output, so whatever the client is owed must be queued before
        // this call. With no write under way nothing is pending either, because send starts
        // writing at once, and the session can close now. Otherwise the write handler closes it
        // when pending_ has run empty.
        closing_ = true;
        if (!writing_)
            close("closed");
    }

private:
    void send(const std::string &bytes, bool limited)
    {
        if (closed_ || closing_)
            return;
        // Guards against a client that does not read. The allowance grows by the state bytes still
        // owed: with a limit of 1000 and 300 bytes of state owed, 1300 bytes may be unsent, and
        // the line that would exceed this closes the session instead of being queued.
        if (limited &&
            pending_.size() + inFlight_.size() + bytes.size() > server_.settings_.outputLimit + stateOwed_) {
            close(("(" + peer_ + ") dropped: output buffer full").c_str());
            return;
        }
        pending_ += bytes;
        write();
    }

    void write()
    {
        // One write at a time: two overlapping async_write calls on a socket could mix their
        // bytes. Output that arrives meanwhile gathers in pending_ and goes out together in the
        // next write. inFlight_ must stay untouched until the handler runs, as asio reads straight
        // from it.
        if (writing_ || pending_.empty() || closed_)
            return;
        inFlight_.swap(pending_);
        pending_.clear();
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(inFlight_), [self](boost::system::error_code ec, size_t n) {
            self->writing_ = false;
            // The smaller of the two is taken off so that the unsigned count cannot wrap: with 300
            // bytes owed, a write of 500 leaves 0.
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
        });
    }

    void read()
    {
        // Callers need not know whether reading is possible; this line decides. reading_ keeps a
        // second read from starting on the same buffer, since both the read handler and endWait
        // come here. When the queue is full no read is started, so TCP slows the client down, and
        // the read posted by endWait takes it up again. The limit is checked between reads, so one
        // buffer full of short lines may carry the queue past it.
        if (closed_ || closing_ || reading_ || ended_ || queued_.size() >= kMaxQueuedLines || server_.stopping_)
            return;
        reading_ = true;
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buffer_), [self](boost::system::error_code ec, size_t n) {
            self->reading_ = false;
            if (self->closed_)
                return;
            if (ec == asio::error::eof) {
                // Half-closed: what it sent is still carried out and answered.
                self->ended_ = true;
                // With no WAIT open, run itself ends the session after its last answer. During a
                // WAIT it leaves the session open, and the run posted by endWait finishes the job.
                self->run();
                return;
            }
            if (ec) {
                self->close("closed");
                return;
            }
            // Run comes before read, so that the lines just taken are worked off before the
            // queue's length is checked.
            self->take(self->buffer_.data(), n);
            self->run();
            self->read();
        });
    }

    // Splits input into lines; a line over the limit becomes one marker entry.
    void take(const char *data, size_t n)
    {
        // A read may stop in the middle of a line, so partial_ and overlong_ carry over to the
        // next call: "GET 0 " followed later by "SERVER" and a LF gives one line. A CR before the
        // LF stays in the queued text.
        for (size_t i = 0; i < n; ++i) {
            char c = data[i];
            if (c == '\n') {
                if (overlong_)
                    queued_.push_back(std::string(1, '\n'));  // no line holds a LF: marks one over the limit
                else
                    queued_.push_back(std::move(partial_));
                // Needed after the move as well, which leaves the string in an unspecified state.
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
                // The rest of the line up to its LF is thrown away, which bounds the memory a
                // client can fill without sending a LF. kMaxLine characters and a CR still pass;
                // one further character of another kind, or anything after that CR but the LF,
                // does not.
                overlong_ = true;
                std::string().swap(partial_);
            }
        }
        if (partial_.empty() && partial_.capacity() > 256)
            std::string().swap(partial_);
    }

    void run()
    {
        // The conditions are tested again for each line because the line before may have started a
        // WAIT, ended the session or overrun its output limit. Lines left in the queue keep their
        // order.
        while (!queued_.empty() && !waiting_ && !closed_ && !closing_ && !server_.stopping_) {
            std::string text = std::move(queued_.front());
            queued_.pop_front();
            // The line is already off the queue here, so an INFO client that keeps sending does
            // not fill it and stop the reading, through which its disconnect is noticed.
            if (mode_ == srcp::Mode::Info && running_)
                continue;  // an info session only listens
            if (text.size() == 1 && text[0] == '\n') {
                reply(srcp::error(srcp::kListTooLong));
                continue;
            }
            if (srcp::splitWords(text).empty())
                continue;  // a blank line asks nothing
            if (running_)
                execute(text);
            else
                handshake(text);
        }
        // Swapped with an empty deque to give back the memory a burst of lines has taken.
        if (queued_.empty())
            std::deque<std::string>().swap(queued_);
        if (ended_ && queued_.empty() && !waiting_)
            closeAfterFlush();  // every answer owed is queued
    }

    void handshake(const std::string &text)
    {
        // A failed step is answered with its error and leaves the session in the handshake, so the
        // client can try again until the time for GO runs out. The mode may be set more than once;
        // the last one before GO counts.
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
            // Queued before infoStarted, so that an INFO client sees its GO confirmed ahead of the
            // first state line.
            reply("200 OK GO " + std::to_string(id_));
            logLine("srcp session " + std::to_string(id_) + " " +
                    (mode_ == srcp::Mode::Info ? "INFO" : "COMMAND"));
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

    // Carries out one request after GO and queues its answer; a WAIT may leave the answer to come
    // later. The request is looked at only when parsing gave code 0. r refers into parsed, so
    // neither may outlive this call, and a WAIT therefore copies the values it needs.
    void execute(const std::string &text)
    {
        LayoutModel &model = server_.model_;
        srcp::Parsed parsed = srcp::parseRequest(text, model.contactCount());
        if (parsed.code != 0) {
            reply(srcp::error(parsed.code));
            return;
        }
        const Request &r = parsed.request;
        const std::string ok = "200 OK";
        // A full queue is temporary (413); a line that takes nothing is not (499).
        auto done = [&](bool accepted) {
            // Asks the model for the reason of its last refusal, so it must be called directly
            // after the model call whose result it is given.
            reply(accepted ? ok : srcp::error(model.lastRefusalBusy() ? srcp::kTemporarilyProhibited : 499));
        };
        switch (r.op) {
        case Request::GetServerDescription:
            reply(srcp::serverDescription());
            break;
        case Request::GetLayoutDescription:
            reply(srcp::layoutDescription());
            break;
        case Request::GetDeviceDescription:
            if (r.gl) {
                const LayoutModel::Train &t = model.train(r.addr);
                reply(t.initialised ? srcp::trainInit(r.addr, t) : srcp::error(srcp::kNoData));
            } else {
                const LayoutModel::Element &e = model.element(r.addr);
                reply(e.initialised ? srcp::elementInit(r.addr, e) : srcp::error(srcp::kNoData));
            }
            break;
        case Request::GetServer:
            reply("100 INFO 0 SERVER RUNNING");
            break;
        case Request::TermServer:
            // The reply is queued first, and the handler is posted so that it runs after this
            // request has returned. With no handler set, the client gets its reply and nothing
            // else happens.
            reply(ok);
            if (server_.terminate_)
                asio::post(server_.loop_, server_.terminate_);
            break;
        case Request::TermSession:
            // Address 0 stands for the session itself: session 7 may end itself with 0 or 7, while
            // 9 is refused.
            if (r.addr != 0 && static_cast<uint64_t>(r.addr) != id_) {
                reply(srcp::error(srcp::kForbidden));
                break;
            }
            // Must come before closeAfterFlush, after which send drops what it is given.
            reply(ok);
            closeAfterFlush();
            break;
        case Request::GetPower:
            if (model.power())
                reply(srcp::powerInfo(*model.power()));
            else
                reply(srcp::error(srcp::kNoData));
            break;
        case Request::SetPower:
            // A request marked check is answered OK without calling the model.
            if (r.check)
                reply(ok);
            else
                done(model.setPower(r.on));
            break;
        case Request::InitPower:
            reply(ok);
            break;
        case Request::TermPower:
            done(model.setPower(false));
            break;
        case Request::InitGl:
            model.initTrain(r.addr, r.protocol, r.params);
            reply(ok);
            break;
        case Request::SetGl:
            // Tested before check, so that a mere check on a train that was not initialised also
            // reports missing data.
            if (!model.train(r.addr).initialised)
                reply(srcp::error(srcp::kNoData));
            else if (r.check)
                reply(ok);
            else
                done(model.driveTrain(r.addr, r.driveMode, r.v, r.vMax, r.functions));
            break;
        case Request::GetGl: {
            const LayoutModel::Train &t = model.train(r.addr);
            reply(t.initialised ? srcp::trainInfo(r.addr, t) : srcp::error(srcp::kNoData));
            break;
        }
        case Request::TermGl:
            if (!model.train(r.addr).initialised) {
                reply(srcp::error(srcp::kNoData));
                break;
            }
            model.termTrain(r.addr);
            reply(ok);
            break;
        case Request::InitGa:
            model.initElement(r.addr, r.protocol);
            reply(ok);
            break;
        case Request::SetGa:
            // The cases turn on delay, port and value. Delay -1 with port 0 takes the value as the
            // position, so value 1 calls switchElement(addr, 1, 0, 1). Otherwise value 1 takes the
            // port as the position, so port 1 calls switchElement(addr, 1, 1, 1). What remains is
            // another value given with a port or a delay, which is recorded without switching.
            if (!model.element(r.addr).initialised) {
                reply(srcp::error(srcp::kNoData));
            } else if (r.check) {
                reply(ok);
            } else if (r.delay == -1 && r.port == 0) {
                done(model.switchElement(r.addr, r.value, r.port, r.value));  // the value is the position
            } else if (r.value == 1) {
                bool switched = model.switchElement(r.addr, r.port, r.port, r.value);  // the port is the position
                // A refused switching schedules nothing, and a negative delay leaves the port's
                // value as it was set. A delay of 0 still goes through the timer.
                if (switched && r.delay >= 0)
                    server_.scheduleRelease(r.addr, r.port, r.delay);
                done(switched);
            } else {
                model.acknowledgeElement(r.addr, r.port, r.value);
                reply(ok);
            }
            break;
        case Request::GetGa: {
            const LayoutModel::Element &e = model.element(r.addr);
            // The element holds the value of one port, the one set last; another port reads 0.
            // With port 1 at value 1, a GET for port 0 answers 0.
            if (!e.initialised)
                reply(srcp::error(srcp::kNoData));
            else
                reply(srcp::elementInfo(r.addr, r.port, r.port == e.port ? e.value : 0));
            break;
        }
        case Request::TermGa:
            if (!model.element(r.addr).initialised) {
                reply(srcp::error(srcp::kNoData));
                break;
            }
            model.termElement(r.addr);
            reply(ok);
            break;
        case Request::GetFb:
            reply(srcp::contactInfo(r.addr, model.contact(r.addr)));
            break;
        case Request::WaitFb:
            startWait(r.addr, r.value, r.timeout);
            break;
        }
    }

    void startWait(int address, int value, int timeoutSeconds)
    {
        LayoutModel &model = server_.model_;
        // Tested before the time-out, so a WAIT with time-out 0 still succeeds when the contact
        // already has the value; otherwise it is answered with the time-out error at once.
        if (model.contact(address) == (value == 1)) {
            reply(srcp::contactInfo(address, value == 1));
            return;
        }
        if (timeoutSeconds == 0) {
            reply(srcp::error(srcp::kTimeout));
            return;
        }
        // While this is set run takes no further line, so a session has one WAIT at a time and a
        // single set of wait fields is enough.
        waiting_ = true;
        waitAddress_ = address;
        waitValue_ = value;
        server_.waiters_.push_back(shared_from_this());
        timer_.expires_after(std::chrono::seconds(timeoutSeconds));
        auto self = shared_from_this();
        timer_.async_wait([self](boost::system::error_code ec) {
            // Cancelling the timer completes this wait with an error, so a WAIT that a contact
            // change has answered is not answered again from here.
            if (ec || !self->waiting_ || self->closed_)
                return;
            self->endWait(srcp::error(srcp::kTimeout));
        });
    }

    // Ends the WAIT for a contact change and for the time-out alike. It changes waiters_, so a
    // caller walking that list has to walk a copy.
    void endWait(const std::string &body)
    {
        waiting_ = false;
        timer_.cancel();
        auto &w = server_.waiters_;
        w.erase(std::remove_if(w.begin(), w.end(), [this](const auto &s) { return s.get() == this; }), w.end());
        reply(body);
        // Carry on with what the client sent meanwhile, outside the caller's loop.
        auto self = shared_from_this();
        // Starts reading again too, in case a full queue had stopped it during the WAIT.
        asio::post(server_.loop_, [self] {
            self->run();
            self->read();
        });
    }

    SrcpServer &server_;
    tcp::socket socket_;
    // Times the WAIT under way; goTimer_ times the handshake.
    asio::steady_timer timer_;
    asio::steady_timer goTimer_;
    uint64_t id_;
    std::string peer_;
    srcp::Mode mode_ = srcp::Mode::None;
    bool running_ = false;  // after GO
    // closing_ means that queued output is still being written and no more is taken; closed_ means
    // that the socket is shut and handlers must do nothing more.
    bool closed_ = false, closing_ = false;
    bool reading_ = false, writing_ = false;
    bool overlong_ = false;
    bool ended_ = false;  // the client sent its last byte
    bool waiting_ = false;
    size_t stateOwed_ = 0;  // bytes of the state sent at GO not yet written
    // These hold the WAIT's terms and mean something only while waiting_ is set.
    int waitAddress_ = 0, waitValue_ = 0;
    std::array<char, 1024> buffer_;
    // The line begun but not yet ended by a LF.
    std::string partial_;
    std::deque<std::string> queued_;
    // Output not yet handed to the socket, and output that a running write is reading from.
    std::string pending_, inFlight_;
};

// Listens on the endpoint, and throws if opening, binding or listening fails.
SrcpServer::SrcpServer(asio::io_context &loop, LayoutModel &model, Settings settings)
    : loop_(loop), model_(model), settings_(std::move(settings)), acceptor_(loop), retry_(loop),
      refusals_(loop, kLogEvery), acceptFailures_(loop, kLogEvery), closeTimer_(loop)
{
    acceptor_.open(settings_.endpoint.protocol());
    // This option and the IPv6 one have to be set before bind to take effect. Reusing the address
    // lets a restarted daemon bind while old connections linger in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (settings_.endpoint.address().is_v6())
        acceptor_.set_option(asio::ip::v6_only(false));  // [::] takes IPv4 as well
    acceptor_.bind(settings_.endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // Subscribed last: if a step above throws, the destructor does not run, and the model would be
    // left with a pointer to an object that never came to be.
    model_.subscribe(this);
}

SrcpServer::~SrcpServer()
{
    model_.unsubscribe(this);
    // Walks a copy because each close takes its session out of sessions_ through remove. The null
    // reason keeps these closes out of the log.
    for (auto &s : std::vector<std::shared_ptr<SrcpSession>>(sessions_))
        s->close(nullptr);
}

tcp::endpoint SrcpServer::localEndpoint() const
{
    // With port 0 in the settings, this tells the port the system has chosen.
    return acceptor_.local_endpoint();
}

void SrcpServer::start()
{
    accepting_ = true;
    accept();
}

void SrcpServer::stopAccepting()
{
    // Cleared before the acceptor closes, so that the aborted accept handler returns instead of
    // retrying. stopping_ also keeps the open sessions from reading and from running queued lines.
    accepting_ = false;
    stopping_ = true;
    retry_.cancel();
    boost::system::error_code ec;
    acceptor_.close(ec);
}

// One accept is pending at a time, and the handler has to start the next on each way out, or
// through the retry timer, since a path that forgot it would end accepting for good. The exception
// is a stop, which accepting_ signals.
void SrcpServer::accept()
{
    if (!accepting_)
        return;
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (!accepting_)
            return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            acceptFailures_.note("srcp accept failed: " + ec.message());
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](boost::system::error_code e) {
                if (!e)
                    accept();
            });
            return;
        }
        boost::system::error_code pe;
        // Fails when the peer has already gone; the socket then closes as it goes out of scope.
        tcp::endpoint peer = socket.remote_endpoint(pe);
        if (pe) {
            accept();
            return;
        }
        // Comes before the session limit, so that an address outside the allowed networks gets no
        // answer at all, not even the error line.
        if (!settings_.allow.allows(peer.address())) {
            refusals_.note("srcp refused " + peerText(peer) + ": not an allowed network");
            boost::system::error_code ignored;
            socket.close(ignored);
            accept();
            return;
        }
        if (sessions_.size() >= settings_.maxSessions) {
            // A fresh socket's send buffer takes the line at once.
            refusals_.note("srcp refused " + peerText(peer) + ": " + std::to_string(sessions_.size()) +
                           " sessions open, the most allowed");
            std::string refusal = srcp::line(nowMillis(), srcp::error(srcp::kOutOfResources));
            boost::system::error_code ignored;
            // Non-blocking, so that writing the refusal cannot hold up the event loop and the
            // other sessions with it.
            socket.non_blocking(true, ignored);
            socket.write_some(asio::buffer(refusal), ignored);
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            accept();
            return;
        }
        // Sends short answers at once instead of letting them wait to be merged with later ones. A
        // failure does no harm to the session, so the error is not looked at.
        socket.set_option(tcp::no_delay(true), pe);
        uint64_t id = nextId_++;
        auto session = std::make_shared<SrcpSession>(*this, std::move(socket), id, peerText(peer));
        // Listed before it starts, so that a close from then on finds it here to remove.
        sessions_.push_back(session);
        logLine("srcp session " + std::to_string(id) + " from " + peerText(peer));
        session->start();
        accept();
    });
}

void SrcpServer::remove(SrcpSession *session)
{
    auto drop = [session](std::vector<std::shared_ptr<SrcpSession>> &list) {
        list.erase(std::remove_if(list.begin(), list.end(), [session](const auto &s) { return s.get() == session; }),
                   list.end());
    };
    // The caller may hold the last reference through these lists: keep it alive until
    // the loop runs again.
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [session](const auto &s) { return s.get() == session; });
    // The reference is copied before the lists are changed, since erasing makes the iterator
    // invalid.
    if (it != sessions_.end()) {
        std::shared_ptr<SrcpSession> keep = *it;
        asio::post(loop_, [keep] {});
    }
    drop(sessions_);
    drop(infoSessions_);
    drop(waiters_);
}

// One time stamp serves the whole snapshot. Nothing else runs on the loop in between, and the
// session joins infoSessions_ at the end, so the changes it gets follow on from the state it was
// sent.
void SrcpServer::infoStarted(const std::shared_ptr<SrcpSession> &session)
{
    // The state as it stands, then every change as it happens.
    int64_t now = nowMillis();
    if (model_.power())
        session->sendState(srcp::line(now, srcp::powerInfo(*model_.power())));
    for (int id = 1; id <= LayoutModel::kTrains && !session->closed(); ++id) {
        const LayoutModel::Train &t = model_.train(id);
        if (!t.initialised)
            continue;
        session->sendState(srcp::line(now, srcp::trainInit(id, t)));
        session->sendState(srcp::line(now, srcp::trainInfo(id, t)));
    }
    for (int id = 1; id <= LayoutModel::kElements && !session->closed(); ++id) {
        const LayoutModel::Element &e = model_.element(id);
        if (!e.initialised)
            continue;
        session->sendState(srcp::line(now, srcp::elementInit(id, e)));
        session->sendState(srcp::line(now, srcp::elementInfo(id, e.port, e.value)));
    }
    // Contacts that read 0 are left out: of contacts 1 to 16 with just 3 set, one line is sent.
    for (int a = 1; a <= model_.contactCount() && !session->closed(); ++a) {
        if (model_.contact(a))
            session->sendState(srcp::line(now, srcp::contactInfo(a, true)));
    }
    // The reply to GO can already have closed the session. Adding it then would keep it in the
    // list, because its removal has already run.
    if (!session->closed())
        infoSessions_.push_back(session);
}

void SrcpServer::layoutChanged(const LayoutModel::Change &change)
{
    std::string body;
    switch (change.group) {
    case LayoutModel::Group::Power:
        body = srcp::powerInfo(model_.power().value_or(false));
        break;
    case LayoutModel::Group::Train:
        if (change.kind == LayoutModel::Kind::Init)
            body = srcp::trainInit(change.id, model_.train(change.id));
        else if (change.kind == LayoutModel::Kind::Set)
            body = srcp::trainInfo(change.id, model_.train(change.id));
        else
            body = srcp::trainTerm(change.id);
        break;
    case LayoutModel::Group::Element: {
        // Counted for each kind of change, so that a release still pending for the element sees
        // that something newer has happened.
        ++elementChanges_.at(change.id);
        const LayoutModel::Element &e = model_.element(change.id);
        if (change.kind == LayoutModel::Kind::Init)
            body = srcp::elementInit(change.id, e);
        else if (change.kind == LayoutModel::Kind::Set)
            body = srcp::elementInfo(change.id, e.port, e.value);
        else
            body = srcp::elementTerm(change.id);
        break;
    }
    case LayoutModel::Group::Contact: {
        bool value = model_.contact(change.id);
        body = srcp::contactInfo(change.id, value);
        // A copy, because a WAIT that this change answers leaves waiters_ during the loop.
        for (auto &w : std::vector<std::shared_ptr<SrcpSession>>(waiters_))
            w->contactChanged(change.id, value);
        break;
    }
    }
    // Stamped once, so that the INFO sessions get the same line with the same time. The copy below
    // is needed because sendLine may close a session with a full output buffer, which takes it out
    // of infoSessions_.
    std::string stamped = srcp::line(nowMillis(), body);
    for (auto &s : std::vector<std::shared_ptr<SrcpSession>>(infoSessions_))
        s->sendLine(stamped);
}

// Each element has one timer, made at first use and kept for later ones; starting it again cancels
// the release that was pending.
void SrcpServer::scheduleRelease(int id, int port, int delayMillis)
{
    // The coil went off right after the switching; the port's value follows the delay.
    std::unique_ptr<asio::steady_timer> &timer = releases_[id];
    if (!timer)
        timer = std::make_unique<asio::steady_timer>(loop_);
    // Remembers which setting this release belongs to. If the count is 4 here and the element is
    // switched again before the delay ends, the callback finds 5 and leaves the newer setting
    // alone.
    uint32_t seen = elementChanges_.at(id);
    timer->expires_after(std::chrono::milliseconds(delayMillis));
    timer->async_wait([this, id, port, seen](boost::system::error_code ec) {
        if (ec || elementChanges_.at(id) != seen)
            return;  // changed since: the newer setting holds
        // Checked again against the model, so that the port is set to 0 only where it still reads
        // 1.
        const LayoutModel::Element &e = model_.element(id);
        if (e.initialised && e.port == port && e.value == 1)
            model_.acknowledgeElement(id, port, 0);
    });
}

void SrcpServer::closeSessions(std::function<void()> done)
{
    // A copy again, as a session with nothing left to write closes at once and leaves the list.
    for (auto &s : std::vector<std::shared_ptr<SrcpSession>>(sessions_))
        s->closeAfterFlush();
    closeDone_ = std::move(done);
    closeDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    checkClosed();
}

// Polls until every session has flushed and closed, or the deadline passed.
void SrcpServer::checkClosed()
{
    // Sessions still open at the deadline are closed with their output unsent, so that a client
    // that does not read cannot hold up the end for longer than about a second.
    if (sessions_.empty() || std::chrono::steady_clock::now() >= closeDeadline_) {
        for (auto &s : std::vector<std::shared_ptr<SrcpSession>>(sessions_))
            s->close("closed");
        // Taken out of the member first and then posted, so that it is called once and after this
        // function has returned, when the caller may go on to destroy things.
        std::function<void()> done = std::move(closeDone_);
        closeDone_ = nullptr;
        if (done)
            asio::post(loop_, done);
        return;
    }
    closeTimer_.expires_after(std::chrono::milliseconds(10));
    closeTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec)
            checkClosed();
    });
}

} // namespace vantrod
