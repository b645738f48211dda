// One phone's connection: its lines one after another, its throttles and the trains
// they hold, its heartbeat, and what it is owed.
#ifndef VANTROD_WITHROTTLE_SESSION_H
#define VANTROD_WITHROTTLE_SESSION_H

#include "withrottle_protocol.h"

#include "net/peer_count.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrod::withrottle {

class WiThrottleServer;

class WiThrottleSession : public std::enable_shared_from_this<WiThrottleSession> {
public:
    // logged: whether its own lines (named, closed) reach the log; the slot counts it against
    // its peer's cap while it lives.
    WiThrottleSession(WiThrottleServer &server, boost::asio::ip::tcp::socket socket, uint64_t id,
                      std::string peer, bool logged, net::PeerCount::Slot slot);

    uint64_t id() const { return id_; }
    bool closed() const { return closed_; }
    const std::string &hardwareId() const { return hardwareId_; }
    // "session 3 (Alice's phone)", or "session 3 (127.0.0.1:5555)" before it named itself.
    std::string who() const;
    // The asker as the automations' log names it: "withrottle Alice's phone (127.0.0.1:5555)",
    // or "withrottle 127.0.0.1:5555" before it named itself.
    std::string asker() const;

    // Sends the start and reads.
    void start();
    void send(const std::string &line);

    // The layout's train changed: the phone's throttles holding it are told what differs.
    void trainChanged(int id);
    // Another phone took the train over.
    void lostTrain(int id);

    enum class Ending {
        Dropped,   // the connection ended or failed, or was given up: its trains are halted
        Quit,      // the phone said Q: its trains are left as they are
        Shutdown,  // the daemon stops: left as they are
    };
    void close(Ending ending, const std::string &why);

private:
    struct Held {
        char throttle = 0;
        std::string key;
        int train = 0;
        // What the phone was last told (or told the server).
        int speed = 0;
        bool forward = true;
        bool function = false;
    };

    void write();
    void read();
    void take(const char *data, size_t n);
    void line(const LineSplitter::Line &line);
    void active();
    void armHeartbeat();
    void heartbeatCheck();
    void throttle(const Command &c);
    void acquire(const Command &c, bool steal);
    void act(const Command &c);
    void actOn(Held &h, const TrainAction &a);
    std::chrono::milliseconds limit() const;  // of a monitored phone's silence
    void release(char throttle, const std::string &key);
    void report(const Held &h, bool labels);
    bool refusedIfDown();
    void refused();
    void haltHeld(const std::string &why);

    WiThrottleServer &server_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer nameTimer_, heartbeatTimer_;
    uint64_t id_;
    std::string peer_;
    bool logged_;
    net::PeerCount::Slot slot_;
    std::string name_;
    std::string hardwareId_;
    bool named_ = false;
    bool monitored_ = false;
    std::chrono::steady_clock::time_point lastActive_{};
    bool heartbeatArmed_ = false;
    bool lapsed_ = false;  // halted for its silence; not again until it speaks
    bool closed_ = false, writing_ = false, reading_ = false;
    std::vector<Held> held_;  // each train at most once in the whole server: at most 80
    LineSplitter splitter_;
    std::vector<LineSplitter::Line> lines_;
    std::array<char, 2048> buffer_;
    std::string pending_, inFlight_;
};

} // namespace vantrod::withrottle

#endif
