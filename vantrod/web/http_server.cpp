/*
 * Accepts the panel's connections, samples the line and sends changes to the open event streams. A
 * connection starts as an HttpSession in http_; one that upgrades joins events_ through
 * joinEvents, and both sets count towards the cap. Changes of the layout, the automations and the
 * line are formatted once and broadcast to events_. The streams report their waiting bytes through
 * eventBytesChanged, and reclaim weighs that sum against the shared budget. The state is used on
 * the daemon's loop without locks.
 */
#include "http_server.h"

#include "http_api.h"
#include "net/endpoint_text.h"

#include <malloc.h>
#include <unistd.h>

#include <climits>

namespace vantrod::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHealthEvery = std::chrono::seconds(1);
// Event memory freed since the last trim beyond which it is given back to the system.
constexpr size_t kTrimAfter = 4 * 1024 * 1024;

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero, so a name cut short is still terminated.
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

// What a connection beyond the cap is sent.
std::string busy()
{
    static const std::string body = "{\"error\":\"too many connections\",\"field\":null}";
    static const std::string text = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) +
                                    "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" + body;
    return text;
}

net::Listener::Settings listening(const HttpServer::Settings &s, std::function<size_t()> open)
{
    net::Listener::Settings l;
    l.endpoint = s.endpoint;
    l.allow = s.allow;
    l.name = "http";
    l.open = std::move(open);
    l.most = s.maxConnections;
    l.mostPerPeer = s.maxPerPeer;
    l.counted = "connections";
    l.refusal = busy;
    return l;
}

} // namespace

// The member order matters: settings_ is filled before listening() reads it, and the two session
// sets exist before the listener that counts them.
HttpServer::HttpServer(asio::io_context &loop, LayoutModel &model, Settings settings, Automations *automations)
    : model_(model), automations_(automations), settings_(std::move(settings)),
      listener_(loop, listening(settings_, [this] { return http_.size() + events_.size(); }),
                [this](tcp::socket socket, const tcp::endpoint &peer, net::PeerCount::Slot slot) {
                    accepted(std::move(socket), peer, std::move(slot));
                }),
      log_(loop, "http", "event streams dropped"), healthTimer_(loop), machineName_(hostName())
{
    model_.subscribe(this);
    if (automations_ != nullptr)
        automations_->subscribe(this);
}

HttpServer::~HttpServer()
{
    // Unsubscribing comes first, so that no change is broadcast while the sessions close.
    if (automations_ != nullptr)
        automations_->unsubscribe(this);
    model_.unsubscribe(this);
    closeSessions();
}

void HttpServer::start()
{
    listener_.start();
    sampleHealth();
}

void HttpServer::stopAccepting()
{
    listener_.stop();
}

void HttpServer::closeSessions()
{
    healthTimer_.cancel();
    events_.closeAll();
    http_.closeAll();
}

void HttpServer::accepted(tcp::socket socket, const tcp::endpoint &peer, net::PeerCount::Slot slot)
{
    auto session = std::make_shared<HttpSession>(*this, std::move(socket), net::endpointText(peer), std::move(slot));
    http_.join(session);
    session->read();
}

void HttpServer::lineChanged()
{
    takeHealth();
}

void HttpServer::sampleHealth()
{
    takeHealth();
    healthTimer_.expires_after(settings_.healthInterval);
    // Each sample arms the next; an error, as from a wait cancelled in closeSessions, ends the
    // chain.
    healthTimer_.async_wait([this](boost::system::error_code ec) {
        if (!ec)
            sampleHealth();
    });
}

void HttpServer::takeHealth()
{
    if (settings_.health) {
        const auto now = std::chrono::steady_clock::now();
        const LineStatus before = line_;
        line_ = meter_.sample(now, settings_.health());
        // The daemon's line watch logs it; the pages are told.
        if (line_.up != before.up || line_.error != before.error || line_.reason != before.reason) {
            broadcast(lineEventJson(line_, false));
            lastHealthSent_ = now;
        } else if (now - lastHealthSent_ >= kHealthEvery) {
            // A change sent above also restarts this second. With samples every 250 ms, the
            // figures go out at about every fourth one.
            broadcast(lineEventJson(line_, true));
            lastHealthSent_ = now;
        }
    }
}

void HttpServer::layoutChanged(const LayoutModel::Change &change)
{
    // Checked here as well as in broadcast, to spare formatting a message that nobody would get.
    if (events_.empty())
        return;
    broadcast(changeEventJson(model_, change));
}

void HttpServer::automationChanged(const AutomationStatus &status)
{
    broadcast(automationEventJson(status));
}

void HttpServer::broadcast(const std::string &message)
{
    if (events_.empty())
        return;
    // A page that does not read is dropped as it is sent to, and leaves the set; making
    // room in the budget may drop others, so the members are taken as they are now.
    for (const std::shared_ptr<EventSession> &session : events_.members())
        session->send(message);
}

// eventBytesTrimmed_ follows the sum up and stays at the peak as it falls. From a peak of 10 MiB
// the trim comes once 6 MiB or less is waiting, and the mark then restarts from there.
void HttpServer::eventBytesChanged(size_t before, size_t after)
{
    eventBytes_ = eventBytes_ - before + after;
    // Memory a burst took is given back once the streams wrote it (or were dropped).
    if (eventBytes_ > eventBytesTrimmed_)
        eventBytesTrimmed_ = eventBytes_;
    else if (eventBytesTrimmed_ - eventBytes_ >= kTrimAfter) {
        ::malloc_trim(0);
        eventBytesTrimmed_ = eventBytes_;
    }
}

bool HttpServer::reclaim(size_t more)
{
    if (eventBytes_ + more <= settings_.eventBudgetBytes)
        return true;
    // With 31 MiB waiting, 1 MiB more just fits a budget of 32 MiB; 2 MiB more does not, and the
    // stalled streams go. What they held shows only in eventBytes_, hence the second test.
    for (const std::shared_ptr<EventSession> &session : events_.members()) {
        if (session->stalled())
            session->drop("it does not read");
    }
    return eventBytes_ + more <= settings_.eventBudgetBytes;
}

void HttpServer::joinEvents(const std::shared_ptr<EventSession> &session)
{
    // Joining and sending the state happen in one call on the loop, so no change can fall between
    // the two.
    events_.join(session);
    if (automations_ != nullptr) {
        const std::vector<AutomationStatus> list = automations_->list();
        session->send(stateEventJson(model_, line_, &list));
    } else {
        session->send(stateEventJson(model_, line_));
    }
}

} // namespace vantrod::web
