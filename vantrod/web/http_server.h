// The web panel: the page, the JSON API and the event stream over HTTP and
// WebSocket, on the daemon's event loop.
#ifndef VANTROD_HTTP_SERVER_H
#define VANTROD_HTTP_SERVER_H

#include "allow_list.h"
#include "layout_model.h"
#include "line_meter.h"
#include "log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace vantrod::web {

class HttpSession;
class EventSession;

class HttpServer : public LayoutModel::Listener {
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
        std::chrono::seconds idleTimeout{30};
        size_t maxConnections = 256;  // requests and event streams; beyond: 503, closed
    };

    // Binds and listens; throws boost::system::system_error when it cannot.
    HttpServer(boost::asio::io_context &loop, LayoutModel &model, Settings settings);
    ~HttpServer() override;

    boost::asio::ip::tcp::endpoint localEndpoint() const;
    void start();
    void stopAccepting();
    // Closes every connection and the event streams.
    void closeSessions();
    size_t eventSessionCount() const { return events_.size(); }

    void layoutChanged(const LayoutModel::Change &change) override;

private:
    friend class HttpSession;
    friend class EventSession;
    void accept();
    void sampleHealth();
    void broadcast(const std::string &message);
    void addEvents(const std::shared_ptr<EventSession> &session);
    void removeEvents(EventSession *session);
    void removeHttp(HttpSession *session);

    boost::asio::io_context &loop_;
    LayoutModel &model_;
    Settings settings_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer healthTimer_;
    LogThrottle refusals_, acceptFailures_;
    LineMeter meter_;
    LineStatus line_;
    std::chrono::steady_clock::time_point lastHealthSent_{};
    std::string machineName_;
    std::set<std::shared_ptr<EventSession>> events_;
    std::set<std::shared_ptr<HttpSession>> http_;
    bool accepting_ = false;
};

} // namespace vantrod::web

#endif
