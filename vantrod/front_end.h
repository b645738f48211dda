// The seam between the daemon and its front ends (SRCP, the web panel, ...).
// main owns the parts every front end takes and hands them over as a Daemon;
// a front end is a folder with one maker, listed once in main, and main asks of
// each the same few steps over its life (FrontEnds runs them).
#ifndef VANTROD_FRONT_END_H
#define VANTROD_FRONT_END_H

#include "automation/automations.h"
#include "layout/layout_model.h"
#include "line/line_reading.h"
#include "options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace vantrod {

// Where the front ends made so far listen, by name ("srcp", "http", ...): each
// maker enters its own once bound, and a later one may name an earlier one's port
// (WiThrottle tells the phones the panel's).
using Listening = std::map<std::string, boost::asio::ip::tcp::endpoint>;

// What a front end is given. Everything outlives the front ends; all of it is
// used on the loop's thread.
struct Daemon {
    boost::asio::io_context &loop;     // the one event loop
    LayoutModel &model;                // commands go in, changes come out (subscribe)
    std::function<LineReading()> line; // the line's health now
    const Options &options;            // endpoints, the allow list, caps: each front end its own
    std::string version;               // the daemon's, for greetings
    Listening &listening;              // where the front ends made before listen
    // A client asked the daemon to end (TERM 0 SERVER, where the options allow it):
    // it drains the line, then closes every front end.
    std::function<void()> endedByClient;
    // The layout file's automations, for the front ends that list, start and stop
    // them; nullptr where the daemon runs none.
    Automations *automations = nullptr;
};

// What the line's keeper tells every front end, as it happens.
enum class LineChange {
    Lost,    // the line went down: what waited for it will not come
    Back,    // a restarted engine's line answers
    Failed,  // a restart did not bring it back
};

// What the daemon asks of a front end, in the order of its life. Log lines go
// through logLine, each beginning with the front end's name.
class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // Accepts from now on (the engine has started); the line announcing where
    // on standard output, "" for none.
    virtual std::string start() = 0;
    // The stop has begun: takes no new connections (SRCP's open sessions carry out
    // no further requests either).
    virtual void stopAccepting() = 0;
    // The line's keeper saw the line change; also before start().
    virtual void lineChanged(LineChange change) = 0;
    // Closes every session, then calls done once, on the loop (possibly before it returns).
    virtual void closeSessions(std::function<void()> done) = 0;
    // What its bounded log counted and did not log line by line, after the loop ended.
    virtual void flushLog() = 0;
};

// Builds a front end from the daemon's parts; nullptr where the options leave it out.
// Binding happens here, so that a taken port fails before the engine starts.
using FrontEndMaker = std::unique_ptr<FrontEnd> (*)(const Daemon &daemon);

// A front end that cannot bind its port: what() is the log's text without "error: ".
class CannotListen : public std::runtime_error {
public:
    CannotListen(const std::string &name, const boost::asio::ip::tcp::endpoint &endpoint,
                 const boost::system::system_error &error);
};

} // namespace vantrod

#endif
