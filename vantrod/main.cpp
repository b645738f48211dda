// vantrod: owns the engine and serves the layout on the network, all front
// ends on one event loop on the main thread.

#include "automation/automation_runner.h"
#include "front_ends.h"
#include "layout/contact_filter.h"
#include "layout/layout_file.h"
#include "layout/layout_model.h"
#include "line/engine_link.h"
#include "line/error_text.h"
#include "line/line_health.h"
#include "line/line_keeper.h"
#include "log.h"
#include "mqtt/mqtt_front_end.h"
#include "options.h"
#include "srcp/srcp_front_end.h"
#include "web/http_front_end.h"
#include "withrottle/withrottle_front_end.h"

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
    // A client's TERM 0 SERVER, once the stop is set up.
    std::function<void()> clientEnd;
    Listening listening;
    auto lineNow = [&health, &queue, &keeper] {
        LineReading r;
        r.sample = health.sample();
        r.queued = queue.size();
        if (keeper)
            r.keeper = keeper->status();
        return r;
    };
    // The layout file's automations, where it names any: main's, handed to the front ends.
    std::unique_ptr<automation::AutomationRunner> automations;
    if (!model.layout().automations.empty())
        automations = std::make_unique<automation::AutomationRunner>(loop, model, lineNow);
    const Daemon daemon{loop, model, lineNow,
                        options, VANTROD_VERSION, listening, [&clientEnd] {
                            if (clientEnd)
                                clientEnd();
                        }, automations.get()};
    // The front ends bind before the engine starts, so a taken port costs nothing.
    std::unique_ptr<FrontEnds> frontEnds;
    try {
        frontEnds.reset(new FrontEnds(daemon, {
            makeSrcpFrontEnd,
            web::makeHttpFrontEnd,
            withrottle::makeWiThrottleFrontEnd,  // after the panel: it names the panel's port
            mqtt::makeMqttFrontEnd,
        }));
    } catch (const std::runtime_error &e) {  // CannotListen, or the bridge's files
        logLine(std::string("error: ") + e.what());
        return 1;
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
        frontEnds->lineChanged(LineChange::Lost);
        if (automations)
            automations->lineChanged(LineChange::Lost);
    };
    hooks.up = [&] {
        openLine(true);
        frontEnds->lineChanged(LineChange::Back);
        if (automations)
            automations->lineChanged(LineChange::Back);
    };
    hooks.failed = [&] {
        frontEnds->lineChanged(LineChange::Failed);
        if (automations)
            automations->lineChanged(LineChange::Failed);
    };
    hooks.queued = [&queue] { return queue.pending(); };
    keeper = std::make_unique<LineKeeper>(loop, health, keeping, hooks);
    keeper->begin(failed);

    frontEnds->start(std::cout);
    if (automations)
        automations->begin();

    // SIGINT/SIGTERM: stop accepting, let queued commands reach the line, close the
    // sessions, leave the loop.
    std::thread drain;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    bool stopping = false;
    // TERM 0 SERVER (where allowed) ends with its own status, so that a service that
    // restarts on failure brings the layout back.
    int status = 0;
    auto finish = [&] {
        frontEnds->closeSessions([&] {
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
        if (automations)
            automations->end();
        frontEnds->stopAccepting();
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
    clientEnd = [&] {
        if (!stopping)
            status = kEndedByClient;
        terminate("TERM 0 SERVER");
    };

    loop.run();
    contacts.close();
    if (debounce.any())
        logLine("debounce: " + std::to_string(contacts.dropped()) + " contact changes went back within their delay");
    if (drain.joinable())
        drain.join();
    frontEnds->flushLogs();
    frontEnds.reset();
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
