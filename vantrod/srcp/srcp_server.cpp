/*
 * Runs the SRCP server: accepted sockets become sessions, and changes of the layout model go out
 * to the sessions that follow them. A session is in sessions_ from its acceptance to its close, in
 * info_ after GO in INFO mode, and in waiters_ during a WAIT. The model reports through
 * layoutChanged, which first answers fitting WAITs and then sends one stamped line to the INFO
 * sessions. For an orderly end stopAccepting comes first, then closeSessions, which reports back
 * through the loop.
 */
#include "srcp/srcp_server.h"

#include "log.h"
#include "net/endpoint_text.h"
#include "srcp/srcp_protocol.h"

#include <boost/asio/post.hpp>

namespace vantrod {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The refusal is a callable, so its line is built with the time stamp of the moment it is called.
net::Listener::Settings listening(const SrcpServer::Settings &s, std::function<size_t()> open)
{
    net::Listener::Settings l;
    l.open = std::move(open);
    l.endpoint = s.endpoint;
    l.allow = s.allow;
    l.name = "srcp";
    l.most = s.maxSessions;
    l.mostPerPeer = s.maxPerPeer;
    l.counted = "sessions";
    l.refusal = [] { return srcp::line(nowMillis(), srcp::error(srcp::kOutOfResources)); };
    return l;
}

} // namespace

// The listener's settings are read from settings_, since the parameter has been moved from by
// then; this relies on settings_ being declared before listener_.
SrcpServer::SrcpServer(asio::io_context &loop, LayoutModel &model, Settings settings)
    : loop_(loop), model_(model), settings_(std::move(settings)),
      listener_(loop, listening(settings_, [this] { return sessions_.size(); }),
                [this](tcp::socket socket, const tcp::endpoint &peer, net::PeerCount::Slot slot) {
                    accepted(std::move(socket), peer, std::move(slot));
                }),
      log_(loop, "srcp", "sessions"), closeTimer_(loop)
{
    model_.subscribe(this);
}

SrcpServer::~SrcpServer()
{
    // Unsubscribed first, so that the model holds no pointer to this object once it is gone. The
    // null reason keeps these closes out of the log.
    model_.unsubscribe(this);
    for (const auto &s : sessions_.members())
        s->close(nullptr);
}

void SrcpServer::start()
{
    listener_.start();
}

void SrcpServer::stopAccepting()
{
    stopping_ = true;
    listener_.stop();
}

void SrcpServer::accepted(tcp::socket socket, const tcp::endpoint &peer, net::PeerCount::Slot slot)
{
    const uint64_t id = nextId_++;
    const std::string from = net::endpointText(peer);
    const bool logged = log_.admit(peer.address());
    auto session = std::make_shared<SrcpSession>(*this, std::move(socket), id, from, logged, std::move(slot));
    // Joined before it starts, so that a later close finds it here to remove. The slot has gone
    // into the session, which gives it back on closing.
    sessions_.join(session);
    if (logged)
        logLine("srcp session " + std::to_string(id) + " from " + from);
    session->start();
}

void SrcpServer::terminate()
{
    // Posted, so the handler runs after the request that asked for it has returned.
    if (terminate_)
        asio::post(loop_, terminate_);
}

void SrcpServer::remove(const SrcpSession *session)
{
    sessions_.leave(session);
    info_.leave(session);
    waiters_.leave(session);
}

// The session joins info_ after the snapshot, so no change line can come before the state it
// alters. The reply to GO may already have closed the session; the last check keeps such a one out
// of info_, as its removal has already run.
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
    for (int a = 1; a <= model_.contactCount() && !session->closed(); ++a) {
        if (model_.contact(a))
            session->sendState(srcp::line(now, srcp::contactInfo(a, true)));
    }
    if (!session->closed())
        info_.join(session);
}

void SrcpServer::layoutChanged(const LayoutModel::Change &change)
{
    std::string body;
    switch (change.group) {
    case LayoutModel::Group::Power:
        // SRCP has no word for a power nobody knows: GET answers 416 until it is set.
        if (!model_.power())
            return;
        body = srcp::powerInfo(*model_.power());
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
        // Counted for Init, Set and Term alike, so that a pending release notices whichever came.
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
        for (const auto &w : waiters_.members())
            w->contactChanged(change.id, value);
        break;
    }
    }
    std::string stamped = srcp::line(nowMillis(), body);
    for (const auto &s : info_.members())
        s->sendLine(stamped);
}

void SrcpServer::lineLost()
{
    // Set before the WAITs end, so that a WAIT started from here on is refused by startWait.
    lineDown_ = true;
    for (const auto &w : waiters_.members())
        w->lineLost();
}

void SrcpServer::scheduleRelease(int id, int port, int delayMillis)
{
    // The coil went off right after the switching; the port's value follows the delay.
    std::unique_ptr<asio::steady_timer> &timer = releases_[id];
    if (!timer)
        timer = std::make_unique<asio::steady_timer>(loop_);
    // If the count is 7 now and another change makes it 8, the callback does nothing. Restarting
    // the timer also cancels an earlier release of the same element.
    uint32_t seen = elementChanges_.at(id);
    timer->expires_after(std::chrono::milliseconds(delayMillis));
    timer->async_wait([this, id, port, seen](boost::system::error_code ec) {
        if (ec || elementChanges_.at(id) != seen)
            return;  // changed since: the newer setting holds
        const LayoutModel::Element &e = model_.element(id);
        if (e.initialised && e.port == port && e.value == 1)
            model_.acknowledgeElement(id, port, 0);
    });
}

void SrcpServer::closeSessions(std::function<void()> done)
{
    for (const auto &s : sessions_.members())
        s->closeAfterFlush();
    closeDone_ = std::move(done);
    closeDeadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    checkClosed();
}

// Polls until every session has flushed and closed, or the deadline passed.
void SrcpServer::checkClosed()
{
    if (sessions_.empty() || std::chrono::steady_clock::now() >= closeDeadline_) {
        for (const auto &s : sessions_.members())
            s->close("closed");
        // Moved out before posting, so that one closeSessions leads to one call of done.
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
