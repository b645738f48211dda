/*
 * Fits the SRCP server to the daemon's common front-end interface. makeSrcpFrontEnd() copies the
 * options into settings, builds the adapter and records its endpoint; after that the daemon drives
 * the server through calls that are passed straight on.
 */
#include "srcp/srcp_front_end.h"

#include "net/endpoint_text.h"
#include "srcp/srcp_server.h"

namespace vantrod {

namespace {

class SrcpFrontEnd : public FrontEnd {
public:
    SrcpFrontEnd(const Daemon &daemon, SrcpServer::Settings settings)
        : server_(daemon.loop, daemon.model, std::move(settings))
    {
        // Registered during construction, so the callback is in place before start() can be
        // called.
        server_.onTerminate(daemon.endedByClient);
    }

    std::string start() override
    {
        server_.start();
        return "srcp listening on " + net::endpointText(server_.localEndpoint());
    }
    void stopAccepting() override { server_.stopAccepting(); }
    void lineChanged(LineChange change) override
    {
        // Other kinds of change are ignored.
        if (change == LineChange::Lost)
            server_.lineLost();
        else if (change == LineChange::Back)
            server_.lineBack();
    }
    void closeSessions(std::function<void()> done) override { server_.closeSessions(std::move(done)); }
    void flushLog() override { server_.flushLog(); }
    // Not part of FrontEnd, so it can be called only while the concrete type is at hand, as in
    // makeSrcpFrontEnd().
    boost::asio::ip::tcp::endpoint localEndpoint() const { return server_.localEndpoint(); }

private:
    SrcpServer server_;
};

} // namespace

std::unique_ptr<FrontEnd> makeSrcpFrontEnd(const Daemon &daemon)
{
    const Options &options = daemon.options;
    SrcpServer::Settings settings;
    settings.endpoint = options.srcp;
    settings.allow = options.allow;
    settings.version = daemon.version;
    settings.maxSessions = options.maxSrcp;
    settings.handshakeTimeout = std::chrono::seconds(options.handshakeTimeout);
    settings.idleTimeout = std::chrono::seconds(options.idleTimeout);
    settings.maxPerPeer = options.maxSrcpPerPeer;
    settings.allowTerm = options.allowTerm;
    try {
        auto end = std::make_unique<SrcpFrontEnd>(daemon, std::move(settings));
        daemon.listening["srcp"] = end->localEndpoint();
        return end;
    } catch (const boost::system::system_error &e) {
        // Only Boost system errors are translated; others pass through unchanged. The endpoint is
        // taken from options because settings has been moved from.
        throw CannotListen("srcp", options.srcp, e);
    }
}

} // namespace vantrod
