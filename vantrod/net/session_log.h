// The log lines of single sessions, bounded: a peer's first few sessions a minute are
// logged line by line; those beyond are only counted, and when the minute is over one
// line says "<name>: N sessions from PEER in the last minute". A peer that reconnects
// in a loop thus adds a line a minute, and the log grows by a bounded number of lines
// a minute whatever the clients do: at most kPeers peers are followed in a minute, the
// sessions of any other are counted together.
#ifndef VANTROD_NET_SESSION_LOG_H
#define VANTROD_NET_SESSION_LOG_H

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace vantrod::net {

class SessionLog {
public:
    static constexpr size_t kPerPeer = 5;  // sessions a peer has logged in full a minute
    static constexpr size_t kPeers = 32;   // peers followed a minute

    // name: the front end ("srcp", "http"); what: what is counted ("sessions").
    SessionLog(boost::asio::io_context &loop, std::string name, std::string what,
               std::chrono::milliseconds period = std::chrono::minutes(1));
    SessionLog(const SessionLog &) = delete;
    SessionLog &operator=(const SessionLog &) = delete;

    // A session from peer begins: whether its lines are logged (all of them, or none).
    bool admit(const boost::asio::ip::address &peer);
    // Logs what the period counted beyond the lines logged, and starts a new one.
    void flush();

private:
    struct Count {
        size_t sessions = 0;
    };
    boost::asio::steady_timer timer_;
    std::string name_, what_;
    std::chrono::milliseconds period_;
    bool armed_ = false;
    std::map<boost::asio::ip::address, Count> peers_;
    size_t others_ = 0;  // sessions of peers beyond kPeers
};

} // namespace vantrod::net

#endif
