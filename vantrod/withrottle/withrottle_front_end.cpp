/*
 * Fits the WiThrottle server into the daemon's set of front ends. The factory turns the options
 * into server settings, builds the front end and records its endpoint under "withrottle"; start()
 * then sets the server going and announces it unless it listens on the loopback. The announced
 * port is taken from the server's own endpoint, not from the options.
 */
#include "withrottle_front_end.h"

#include "log.h"
#include "mdns_advertiser.h"
#include "net/endpoint_text.h"
#include "withrottle_server.h"

namespace vantrod::withrottle {

namespace {

class WiThrottleFrontEnd : public FrontEnd {
public:
    WiThrottleFrontEnd(const Daemon &daemon, WiThrottleServer::Settings settings)
        : server_(daemon.loop, daemon.model, std::move(settings), daemon.automations), name_(daemon.options.name)
    {
    }

    // Phones on the network find the server by itself; one on the loopback only is not announced.
    std::string start() override
    {
        server_.start();
        const boost::asio::ip::tcp::endpoint at = server_.localEndpoint();
        if (at.address().is_loopback()) {
            logLine("withrottle: listening on the loopback only: not advertised on the network");
        } else {
            advertiser_ = std::make_unique<MdnsAdvertiser>(name_, at.port());
            advertiser_->start();
        }
        return "withrottle listening on " + net::endpointText(at);
    }
    void stopAccepting() override { server_.stopAccepting(); }
    // The server reads the line's state itself (Settings::lineDown).
    void lineChanged(LineChange) override {}
    // done is called before this returns, so the caller must be ready for it to run inside its own
    // call.
    void closeSessions(std::function<void()> done) override
    {
        server_.closeSessions();
        done();
    }
    void flushLog() override { server_.flushLog(); }
    boost::asio::ip::tcp::endpoint localEndpoint() const { return server_.localEndpoint(); }

private:
    WiThrottleServer server_;
    std::string name_;
    // Members are destroyed in reverse order, so this must stay declared after server_. It is null
    // before start() and on the loopback.
    std::unique_ptr<MdnsAdvertiser> advertiser_;  // withdrawn before the server goes
};

} // namespace

std::unique_ptr<FrontEnd> makeWiThrottleFrontEnd(const Daemon &daemon)
{
    const Options &options = daemon.options;
    if (!options.withrottleEnabled)
        return nullptr;
    WiThrottleServer::Settings settings;
    settings.endpoint = options.withrottle;
    settings.allow = options.allow;
    settings.version = daemon.version;
    settings.maxSessions = options.maxWithrottle;
    settings.maxPerPeer = options.maxWithrottlePerPeer;
    settings.nameTimeout = std::chrono::seconds(options.handshakeTimeout);
    settings.heartbeatSeconds = static_cast<int>(options.withrottleHeartbeat);
    // Finds the panel only if its entry was made earlier; otherwise webPort keeps its default.
    const auto panel = daemon.listening.find("http");
    if (panel != daemon.listening.end())
        settings.webPort = panel->second.port();
    // The first start has no reason: it takes commands while it tries.
    settings.lineDown = [line = daemon.line]() -> std::string {
        const LineKeeper::Status s = line().keeper;
        return s.down ? s.reason : "";
    };
    try {
        auto end = std::make_unique<WiThrottleFrontEnd>(daemon, std::move(settings));
        // Reached only once the constructor has succeeded, so a failed bind leaves no entry
        // behind.
        daemon.listening["withrottle"] = end->localEndpoint();
        return end;
    } catch (const boost::system::system_error &e) {
        throw CannotListen("withrottle", options.withrottle, e);
    }
}

} // namespace vantrod::withrottle
