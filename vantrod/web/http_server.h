// The web panel's front end: its listener, the HTTP connections and event
// streams, the layout's changes and the line's health for the pages, on the
// daemon's event loop.
#ifndef VANTROD_HTTP_SERVER_H
#define VANTROD_HTTP_SERVER_H

#include "automation/automations.h"
#include "net/allow_list.h"
#include "event_session.h"
#include "http_session.h"
#include "layout/layout_model.h"
#include "line_meter.h"
#include "net/listener.h"
#include "net/session_log.h"
#include "net/session_set.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vantrod::web {

class HttpServer : public LayoutModel::Listener, public Automations::Listener {
public:
    struct Settings {
        boost::asio::ip::tcp::endpoint endpoint;
        AllowList allow;
        // Counters of the line, read every healthInterval on the loop.
        std::function<LineCounters()> health;
        std::chrono::milliseconds healthInterval{250};
        // Bytes of events a page may have waiting, beside the one message being
        // written, before it is dropped: some 12,000 changes.
        size_t eventBacklogBytes = 1024 * 1024;
        // Bytes of events all streams together may have waiting. A stream beyond its own
        // backlog that still reads may grow into it; once it is used up, streams that do
        // not read are dropped first.
        size_t eventBudgetBytes = 32 * 1024 * 1024;
        std::chrono::seconds idleTimeout{30};
        size_t maxConnections = 256;  // requests and event streams; beyond: 503, closed
        size_t maxPerPeer = 128;      // the same from one address
    };

    // Binds and listens; throws boost::system::system_error when it cannot. automations:
    // the daemon's, listed and started on the panel; nullptr where it runs none.
    HttpServer(boost::asio::io_context &loop, LayoutModel &model, Settings settings,
               Automations *automations = nullptr);
    ~HttpServer() override;

    boost::asio::ip::tcp::endpoint localEndpoint() const { return listener_.localEndpoint(); }
    void start();
    void stopAccepting();
    // Closes every connection and the event streams.
    void closeSessions();
    size_t eventSessionCount() const { return events_.size(); }
    // The line went down, came back or a restart failed: the pages are told now,
    // not at the next sample.
    void lineChanged();

    void layoutChanged(const LayoutModel::Change &change) override;
    void automationChanged(const AutomationStatus &status) override;

    // For the sessions.
    const Settings &settings() const { return settings_; }
    LayoutModel &model() { return model_; }
    Automations *automations() { return automations_; }
    const std::string &machineName() const { return machineName_; }
    const LineStatus &line() const { return line_; }
    void leaveHttp(const HttpSession *session) { http_.leave(session); }
    // A page that took the upgrade: the state, then every change.
    void joinEvents(const std::shared_ptr<EventSession> &session);
    void leaveEvents(const EventSession *session) { events_.leave(session); }

    // The event streams' memory: what they hold waiting, and the writes they completed.
    size_t eventBytes() const { return eventBytes_; }
    void eventBytesChanged(size_t before, size_t after);
    uint64_t eventWrites() const { return eventWrites_; }
    void eventWritten() { ++eventWrites_; }
    // Drops the streams whose write is stalled; whether the budget has room for more.
    bool reclaim(size_t more);
    // Whether a page's lines (a stream dropped) go to the log.
    bool logs(const boost::asio::ip::address &peer) { return log_.admit(peer); }
    void flushLog() { log_.flush(); }

private:
    void accepted(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint &peer,
                  net::PeerCount::Slot slot);
    void sampleHealth();
    void takeHealth();
    void broadcast(const std::string &message);

    LayoutModel &model_;
    Automations *automations_;
    Settings settings_;
    net::SessionSet<HttpSession> http_;
    net::SessionSet<EventSession> events_;
    net::Listener listener_;
    net::SessionLog log_;
    size_t eventBytes_ = 0, eventBytesTrimmed_ = 0;
    uint64_t eventWrites_ = 0;
    boost::asio::steady_timer healthTimer_;
    LineMeter meter_;
    LineStatus line_;
    std::chrono::steady_clock::time_point lastHealthSent_{};
    std::string machineName_;
};

} // namespace vantrod::web

#endif
