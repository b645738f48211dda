// The WiThrottle front end for phone throttle apps: its listener, its sessions, who
// holds which train, and the layout's changes and the line's state for the phones,
// on the daemon's event loop.
#ifndef VANTROD_WITHROTTLE_SERVER_H
#define VANTROD_WITHROTTLE_SERVER_H

#include "automation/automations.h"
#include "net/allow_list.h"
#include "layout/layout_model.h"
#include "log.h"
#include "net/listener.h"
#include "net/session_log.h"
#include "net/session_set.h"
#include "withrottle_session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantrod::withrottle {

class WiThrottleServer : public LayoutModel::Listener, public Automations::Listener {
public:
    struct Settings {
        boost::asio::ip::tcp::endpoint endpoint;
        AllowList allow;
        std::string version;                        // in the start's Ht line
        size_t maxSessions = 32;                    // beyond: one HM line, then closed
        size_t maxPerPeer = 16;                     // from one address at once; beyond the same
        size_t outputLimit = 64 * 1024;             // bytes a phone may leave unread before it is dropped
        std::chrono::milliseconds nameTimeout{30000};  // to its N line; 0: none
        int heartbeatSeconds = 10;                  // announced; a monitored phone silent for
                                                    // this and half of it again is halted
        std::optional<int> webPort;                 // PW, while the web panel runs
        // Why the line to the layout is down, "" while it is up; read every lineInterval.
        std::function<std::string()> lineDown;
        std::chrono::milliseconds lineInterval{250};
    };

    // Binds and listens; throws boost::system::system_error when it cannot. automations:
    // the daemon's, the phones' routes; nullptr where it runs none.
    WiThrottleServer(boost::asio::io_context &loop, LayoutModel &model, Settings settings,
                     Automations *automations = nullptr);
    ~WiThrottleServer() override;

    boost::asio::ip::tcp::endpoint localEndpoint() const { return listener_.localEndpoint(); }
    void start();
    void stopAccepting();
    // Closes every session; their trains are left as they are.
    void closeSessions();
    // What the bounded session log counted and did not log line by line.
    void flushLog() { log_.flush(); }
    size_t sessionCount() const { return sessions_.size(); }

    void layoutChanged(const LayoutModel::Change &change) override;
    void automationChanged(const AutomationStatus &status) override;

    // For the sessions.
    const Settings &settings() const { return settings_; }
    LayoutModel &model() { return model_; }
    boost::asio::io_context &loop() { return loop_; }
    // The reason while the line is down, "" while up.
    const std::string &lineDownReason() const { return down_; }
    // The start's lines as the layout stands.
    std::vector<std::string> startLines() const;
    // The train a roster name selects (0: none), and a roster train's name ("" for none).
    int rosterTrain(const std::string &name) const;
    std::string trainName(int id) const;
    int trainSteps(int id) const;
    // The element a turnout key names (0: none, or not a turnout), and the key of an
    // element as phones know it.
    int turnout(const std::string &key) const;
    std::string turnoutKey(int id) const;
    int turnoutState(int id) const;  // 1 unknown, 2 closed, 4 thrown
    // Switches a turnout to a position; the phones are told even when it stays.
    bool switchTurnout(int id, int position);
    // A phone's route line: '2' starts the automation the key names, or stops it while it
    // runs; '4' stops it. What the phone is told where nothing changes or it cannot be done.
    void setRoute(WiThrottleSession &session, char action, const std::string &key);
    // The speed a phone shows for the train as it stands (negative while halted).
    int speedOf(int id) const;
    // Drives a train to a phone's speed (0..126) in its direction; false when refused.
    bool driveSpeed(int id, int speed, bool forward);
    // Who holds a train: nullptr for nobody.
    WiThrottleSession *holder(int id) const { return holders_.at(id); }
    void hold(int id, WiThrottleSession *session) { holders_.at(id) = session; }
    void letGo(int id, const WiThrottleSession *session);
    // Another phone with the same HU id: the older session is closed.
    void identified(WiThrottleSession *session, const std::string &id);
    // A line it did not understand, logged at most every 5 s.
    void ignored(const std::string &what);
    void remove(const WiThrottleSession *session);

private:
    void accepted(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint &peer,
                  net::PeerCount::Slot slot);
    void watchLine();
    void broadcast(const std::string &line);

    boost::asio::io_context &loop_;
    LayoutModel &model_;
    Automations *automations_;
    Settings settings_;
    net::SessionSet<WiThrottleSession> sessions_;
    net::Listener listener_;
    net::SessionLog log_;  // a peer's sessions logged in full a few times a minute, then counted
    boost::asio::steady_timer lineTimer_;
    LogThrottle ignored_;
    std::string down_;
    uint64_t nextId_ = 1;
    std::array<WiThrottleSession *, LayoutModel::kTrains + 1> holders_{};
    // The speed a phone last set, for each train, with the setting it became: the phones
    // are shown that speed while the train keeps the setting.
    struct Speed {
        int speed = 0, v = -1, vMax = -1;
    };
    std::array<Speed, LayoutModel::kTrains + 1> speeds_{};
    std::array<int, LayoutModel::kElements + 1> shown_{};  // the state last told of each turnout, 0 none
};

} // namespace vantrod::withrottle

#endif
