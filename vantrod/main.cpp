// vantrod: owns the engine and serves the layout on the network, all front
// ends on one event loop on the main thread.

#include "contact_filter.h"
#include "engine_link.h"
#include "error_text.h"
#include "layout_file.h"
#include "layout_model.h"
#include "line_keeper.h"
#include "log.h"
#include "net/endpoint_text.h"
#include "options.h"
#include "srcp_server.h"
#include "http_server.h"
#include "line_counters.h"
#include "line_health.h"
#include "mdns_advertiser.h"
#include "withrottle_server.h"

#include <vantro.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <unistd.h>

#ifndef VANTROD_VERSION
#define VANTROD_VERSION "0"
#endif

namespace asio = boost::asio;
using namespace vantrod;
using net::endpointText;

namespace {

// How long the drain waits for the line to make progress, and in all.
const std::chrono::milliseconds kDrainIdle{2000};
const std::chrono::milliseconds kDrainTotal{5000};
// Polls unanswered this long are logged.
const std::chrono::milliseconds kPollSilence{3000};
// The exit status after TERM 0 SERVER.
const int kEndedByClient = 3;
// How long the start waits for the pump to set the device up.
const std::chrono::milliseconds kStartGuard{2000};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    std::string message;
    switch (parseOptions(argc, argv, options, &message)) {
    case Parse::Help:
        printUsage(argv[0]);
        return 0;
    case Parse::Error:
        std::cerr << argv[0] << ": " << message << std::endl;
        return 2;
    case Parse::Run:
        break;
    }
    // The platform takes the device from the environment, read when the engine starts.
    if (!options.device.empty())
        setenv("VANTRO_DEVICE", options.device.c_str(), 1);
    LayoutFile layoutFile;
    if (!options.layout.empty()) {
        if (!readLayoutFile(options.layout, static_cast<int>(options.modules), layoutFile, &message,
                            options.modulesGiven)) {
            std::cerr << message << std::endl;
            return 2;
        }
        if (layoutFile.modules && !options.modulesGiven)
            options.modules = static_cast<unsigned long>(*layoutFile.modules);
        logLine("layout file " + options.layout + ": " +
                layoutSummary(layoutFile, static_cast<int>(options.modules)));
        // Each start of the line probes with the poll byte 0x80 + modules; an interface that
        // still holds a switching word's first byte takes it as that element's address.
        const int probed = static_cast<int>(0x80 + options.modules);
        if (const LayoutFile::Element *e = layoutFile.element(probed))
            logLine("warning: element " + std::to_string(probed) + " (" + e->name +
                    ") is the line's probe address with " + std::to_string(options.modules) +
                    " modules: a start after a lost line may switch it; leave it unused");
    }
    ContactDebounce debounce({std::chrono::milliseconds(options.debounceActive),
                              std::chrono::milliseconds(options.debounceInactive)});
    for (const LayoutFile::Contact &c : layoutFile.contacts) {
        ContactDebounce::Delays d = debounce.delays(c.address);
        if (c.activeMs)
            d.active = std::chrono::milliseconds(*c.activeMs);
        if (c.inactiveMs)
            d.inactive = std::chrono::milliseconds(*c.inactiveMs);
        debounce.setDelays(c.address, d);
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (options.allow.hasEveryAddress())
        logLine("warning: --allow names every address: anyone who reaches this machine can drive the "
                "layout (SRCP and the web panel have no login); allow only your own networks");

    asio::io_context loop(1);
    // Taken from here on: a signal that comes before the loop runs waits for it.
    asio::signal_set signals(loop, SIGINT, SIGTERM, SIGHUP);
    VantroLine line;
    CommandQueue &queue = line.queue();
    LayoutModel model(line, static_cast<int>(options.modules));
    // The one reading of the line's health: the keeper's and the panel's.
    LineHealth health(kPollSilence);
    model.setLayout(std::move(layoutFile));
    ContactFilter contacts(loop, model, debounce);

    // The line's keeper, once the engine started.
    std::unique_ptr<LineKeeper> keeper;
    // The front ends bind before the engine starts, so a taken port costs nothing.
    std::unique_ptr<SrcpServer> srcp;
    try {
        SrcpServer::Settings settings;
        settings.endpoint = options.srcp;
        settings.allow = options.allow;
        settings.version = VANTROD_VERSION;
        settings.maxSessions = options.maxSrcp;
        settings.handshakeTimeout = std::chrono::seconds(options.handshakeTimeout);
        settings.idleTimeout = std::chrono::seconds(options.idleTimeout);
        settings.maxPerPeer = options.maxSrcpPerPeer;
        settings.allowTerm = options.allowTerm;
        srcp = std::make_unique<SrcpServer>(loop, model, settings);
    } catch (const boost::system::system_error &e) {
        logLine("error: cannot listen for srcp on " + endpointText(options.srcp) + ": " + e.code().message());
        return 1;
    }

    std::unique_ptr<web::HttpServer> http;
    if (options.httpEnabled) {
        try {
            web::HttpServer::Settings settings;
            settings.endpoint = options.http;
            settings.allow = options.allow;
            settings.maxConnections = options.maxHttp;
            settings.maxPerPeer = options.maxHttpPerPeer;
            // What waits in the daemon's queue counts as well as what waits in the engine's;
            // while the line is down, the keeper's reason and its next retry.
            settings.health = [&health, &queue, &keeper] {
                const LineSample sample = health.sample();
                web::LineCounters c = web::lineCounters(sample);
                c.commandsWaiting += queue.size();
                if (keeper) {
                    const LineKeeper::Status s = keeper->status();
                    c.lineDown = s.down && !s.starting;
                    if (s.down)
                        c.reason = s.reason;
                    if (s.retryIn)
                        c.retryInMs = s.retryIn->count();
                }
                // The pump ended before the keeper's next check: the device's reason already.
                if (c.reason.empty() && sample.engineRunning && !sample.counters.pumpRunning)
                    c.reason = lineReason(sample.counters);
                return c;
            };
            http = std::make_unique<web::HttpServer>(loop, model, settings);
        } catch (const boost::system::system_error &e) {
            logLine("error: cannot listen for http on " + endpointText(options.http) + ": " + e.code().message());
            return 1;
        }
    }

    std::unique_ptr<withrottle::WiThrottleServer> phones;
    if (options.withrottleEnabled) {
        try {
            withrottle::WiThrottleServer::Settings settings;
            settings.endpoint = options.withrottle;
            settings.allow = options.allow;
            settings.version = VANTROD_VERSION;
            settings.maxSessions = options.maxWithrottle;
            settings.maxPerPeer = options.maxWithrottlePerPeer;
            settings.nameTimeout = std::chrono::seconds(options.handshakeTimeout);
            settings.heartbeatSeconds = static_cast<int>(options.withrottleHeartbeat);
            if (http)
                settings.webPort = http->localEndpoint().port();
            settings.lineDown = [&keeper]() -> std::string {
                if (!keeper)
                    return "";
                // The first start has no reason: it takes commands while it tries.
                const LineKeeper::Status s = keeper->status();
                return s.down ? s.reason : "";
            };
            phones = std::make_unique<withrottle::WiThrottleServer>(loop, model, settings);
        } catch (const boost::system::system_error &e) {
            logLine("error: cannot listen for withrottle on " + endpointText(options.withrottle) + ": " +
                    e.code().message());
            return 1;
        }
    }

    // The engine's own diagnostics reach the log with a time stamp.
    auto relay = std::make_unique<OutputRelay>(STDERR_FILENO);
    auto start = [&] { return startEngine(loop, contacts, options.modules, options.pollInterval, options.address); };
    if (!start()) {
        logLine("error: the engine did not start (modules " + std::to_string(options.modules) + ")");
        relay.reset();
        return 1;
    }
    LineKeeper::Settings keeping;
    keeping.ttyPath = ttyPathOf(std::getenv("VANTRO_DEVICE"));
    const std::optional<_LINEHEALTH> failed = startOutcome(kStartGuard);
    if (failed && lineCanNeverWork(*failed, keeping.ttyPath)) {
        logLine("error: the line cannot work: " + lineReason(*failed) + " (" +
                codeText(failed->lastError) + ")");
        stopEngine();
        relay.reset();
        return 1;
    }
    if (!failed)
        logLine("engine started");
    line.startFeeding();
    LineKeeper::Hooks hooks;
    hooks.start = [&] {
        if (!start())
            return false;
        line.startFeeding();
        return true;
    };
    hooks.stop = [&] {
        line.stopFeeding();
        std::cout.flush();
        OutputRelay statistics(STDOUT_FILENO);  // the engine's figures at its stop
        stopEngine();
    };
    // Nothing queued before the loss goes out after the return, and the power is
    // not known again until a client sets it.
    hooks.lost = [&] {
        openLine(false);
        queue.clear();
        model.forgetPower();
        srcp->lineLost();
        if (http)
            http->lineChanged();
    };
    hooks.up = [&] {
        openLine(true);
        srcp->lineBack();
        if (http)
            http->lineChanged();
    };
    hooks.failed = [&] {
        if (http)
            http->lineChanged();
    };
    hooks.queued = [&queue] { return queue.pending(); };
    keeper = std::make_unique<LineKeeper>(loop, health, keeping, hooks);
    keeper->begin(failed);

    srcp->start();
    std::cout << "srcp listening on " << endpointText(srcp->localEndpoint()) << std::endl;
    if (http) {
        http->start();
        std::cout << "http listening on http://" << endpointText(http->localEndpoint()) << "/" << std::endl;
    }
    // Phones on the network find the server by itself; one on the loopback only is not announced.
    std::unique_ptr<withrottle::MdnsAdvertiser> advertiser;
    if (phones) {
        phones->start();
        std::cout << "withrottle listening on " << endpointText(phones->localEndpoint()) << std::endl;
        if (phones->localEndpoint().address().is_loopback()) {
            logLine("withrottle: listening on the loopback only: not advertised on the network");
        } else {
            advertiser = std::make_unique<withrottle::MdnsAdvertiser>(options.name, phones->localEndpoint().port());
            advertiser->start();
        }
    }

    // SIGINT/SIGTERM: stop accepting, let queued commands reach the line, close the
    // sessions, leave the loop.
    std::thread drain;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    bool stopping = false;
    // TERM 0 SERVER (where allowed) ends with its own status, so that a service that
    // restarts on failure brings the layout back.
    int status = 0;
    auto finish = [&] {
        if (http)
            http->closeSessions();
        if (phones)
            phones->closeSessions();
        srcp->closeSessions([&] {
            signals.cancel();
            work.reset();
            loop.stop();
        });
    };
    auto terminate = [&](const char *why) {
        if (stopping)
            return;
        stopping = true;
        // From here on only a stop is taken, and it ends the drain.
        queue.close();
        logLine(std::string("stopping (") + why + ")");
        // No restart from here on; with the pump ended nothing queued can go out.
        _LINEHEALTH now;
        const bool down = getLineHealth(&now) != 1 || !now.pumpRunning;
        keeper->end();
        srcp->stopAccepting();
        if (http)
            http->stopAccepting();
        if (phones)
            phones->stopAccepting();
        work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(loop.get_executor());
        if (down) {
            asio::post(loop, finish);
            return;
        }
        drain = std::thread([&loop, &finish, &queue] {
            if (!drainCommands(queue, kDrainIdle, kDrainTotal))
                logLine("gave up waiting for the line: queued commands dropped");
            asio::post(loop, finish);
        });
    };
    std::function<void(const boost::system::error_code &, int)> onSignal =
        [&](const boost::system::error_code &ec, int number) {
            if (ec)
                return;
            if (number == SIGHUP)
                logLine("SIGHUP ignored: the options and the layout file are read at the start only");
            else
                terminate(number == SIGINT ? "SIGINT" : "SIGTERM");
            signals.async_wait(onSignal);
        };
    signals.async_wait(onSignal);
    srcp->onTerminate([&] {
        if (!stopping)
            status = kEndedByClient;
        terminate("TERM 0 SERVER");
    });

    loop.run();
    contacts.close();
    if (debounce.any())
        logLine("debounce: " + std::to_string(contacts.dropped()) + " contact changes went back within their delay");
    if (drain.joinable())
        drain.join();
    advertiser.reset();
    phones.reset();
    srcp->flushLog();
    if (http)
        http->flushLog();
    http.reset();
    srcp.reset();
    line.stopFeeding();
    logLine("command queue: at most " + std::to_string(queue.highWater()) + " of " +
            std::to_string(queue.bound()) + " bytes waited; " + std::to_string(queue.refused()) +
            " commands refused");
    {
        std::cout.flush();
        OutputRelay statistics(STDOUT_FILENO);  // the engine's figures at its stop
        stopEngine();
    }
    logLine(status == 0 ? "stopped" : "stopped (exit status " + std::to_string(status) + ")");
    relay.reset();
    return status;
}
