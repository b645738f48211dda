/*
 * Adapts HttpServer to the daemon's FrontEnd interface: the port is bound at construction, so the
 * factory can record the real endpoint before start() sets the listener and the health samples
 * going.
 */
#include "http_front_end.h"

#include "http_server.h"
#include "line_counters.h"
#include "net/endpoint_text.h"

namespace vantrod::web {

namespace {

class HttpFrontEnd : public FrontEnd {
public:
    HttpFrontEnd(const Daemon &daemon, HttpServer::Settings settings)
        : server_(daemon.loop, daemon.model, std::move(settings), daemon.automations)
    {
    }

    std::string start() override
    {
        server_.start();
        return "http listening on http://" + net::endpointText(server_.localEndpoint()) + "/";
    }
    void stopAccepting() override { server_.stopAccepting(); }
    void lineChanged(LineChange) override { server_.lineChanged(); }
    // The sessions close synchronously, so done runs before this returns.
    void closeSessions(std::function<void()> done) override
    {
        server_.closeSessions();
        done();
    }
    void flushLog() override { server_.flushLog(); }
    boost::asio::ip::tcp::endpoint localEndpoint() const { return server_.localEndpoint(); }

private:
    HttpServer server_;
};

} // namespace

std::unique_ptr<FrontEnd> makeHttpFrontEnd(const Daemon &daemon)
{
    const Options &options = daemon.options;
    if (!options.httpEnabled)
        return nullptr;
    HttpServer::Settings settings;
    settings.endpoint = options.http;
    settings.allow = options.allow;
    settings.maxConnections = options.maxHttp;
    settings.maxPerPeer = options.maxHttpPerPeer;
    // The closure holds its own copy of the callable and needs no reference to daemon later.
    settings.health = [line = daemon.line] { return lineCounters(line()); };
    try {
        auto end = std::make_unique<HttpFrontEnd>(daemon, std::move(settings));
        // Asked of the server, not the options: a configured port 0 becomes one the system picks.
        daemon.listening["http"] = end->localEndpoint();
        return end;
    } catch (const boost::system::system_error &e) {
        // Reports the endpoint asked for; other exceptions pass through as they are.
        throw CannotListen("http", options.http, e);
    }
}

} // namespace vantrod::web
