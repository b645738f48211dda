// The SRCP front end: its listener, its sessions, and the layout's changes for
// the INFO sessions, on the daemon's event loop.
#ifndef VANTROD_SRCP_SERVER_H
#define VANTROD_SRCP_SERVER_H

#include "net/allow_list.h"
#include "layout/layout_model.h"
#include "net/listener.h"
#include "net/session_log.h"
#include "net/session_set.h"
#include "srcp/srcp_session.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vantrod {

class SrcpServer : public LayoutModel::Listener {
public:
    struct Settings {
        boost::asio::ip::tcp::endpoint endpoint;
        AllowList allow;
        std::string version;                 // in the welcome line
        size_t outputLimit = 128 * 1024;     // bytes a session may have unsent before it is dropped
        size_t maxSessions = 64;             // beyond: one error line, then closed
        std::chrono::milliseconds handshakeTimeout{30000};  // to GO; 0: none
        size_t maxPerPeer = 32;              // sessions from one address at once
        // A command session that sends nothing this long after GO is closed; 0: never.
        std::chrono::milliseconds idleTimeout{std::chrono::hours(4)};
        bool allowTerm = false;              // TERM 0 SERVER ends the daemon; else 415
    };

    // Binds and listens; throws boost::system::system_error when it cannot.
    SrcpServer(boost::asio::io_context &loop, LayoutModel &model, Settings settings);
    ~SrcpServer() override;

    boost::asio::ip::tcp::endpoint localEndpoint() const { return listener_.localEndpoint(); }
    void start();              // accepts connections from now on
    // Closes the listener; sessions stay open but carry out no further requests.
    void stopAccepting();
    // Sends what each session has unsent (for at most a second), closes every session,
    // then calls done on the loop.
    void closeSessions(std::function<void()> done);
    // Called on TERM 0 SERVER, after its reply was queued.
    void onTerminate(std::function<void()> handler) { terminate_ = std::move(handler); }
    size_t sessionCount() const { return sessions_.size(); }
    // The line's keeper: the line went down (every WAIT ends with 499, and new ones
    // are answered so) or is back.
    void lineLost();
    void lineBack() { lineDown_ = false; }
    bool lineDown() const { return lineDown_; }

    void layoutChanged(const LayoutModel::Change &change) override;

    // For the sessions.
    const Settings &settings() const { return settings_; }
    LayoutModel &model() { return model_; }
    boost::asio::io_context &loop() { return loop_; }
    bool stopping() const { return stopping_; }  // no more requests are carried out
    void terminate();  // TERM 0 SERVER
    // An INFO session after GO: the state as it stands, then every change.
    void infoStarted(const std::shared_ptr<SrcpSession> &session);
    void waiting(const std::shared_ptr<SrcpSession> &session) { waiters_.join(session); }
    void doneWaiting(const SrcpSession *session) { waiters_.leave(session); }
    void remove(const SrcpSession *session);
    // What the bounded session log counted and did not log line by line.
    void flushLog() { log_.flush(); }
    // After delay ms the port of an element switched with a delay reads 0 again.
    void scheduleRelease(int id, int port, int delayMillis);

private:
    void accepted(boost::asio::ip::tcp::socket socket, const boost::asio::ip::tcp::endpoint &peer,
                  net::PeerCount::Slot slot);
    void checkClosed();

    boost::asio::io_context &loop_;
    LayoutModel &model_;
    Settings settings_;
    net::SessionSet<SrcpSession> sessions_;
    net::SessionSet<SrcpSession> info_;     // INFO sessions after GO
    net::SessionSet<SrcpSession> waiters_;  // sessions in a WAIT
    bool lineDown_ = false;
    net::Listener listener_;
    net::SessionLog log_;
    boost::asio::steady_timer closeTimer_;
    std::function<void()> closeDone_;
    std::chrono::steady_clock::time_point closeDeadline_;
    bool stopping_ = false;
    uint64_t nextId_ = 1;
    std::function<void()> terminate_;
    std::array<uint32_t, LayoutModel::kElements + 1> elementChanges_{};  // counts every change of an element
    std::map<int, std::unique_ptr<boost::asio::steady_timer>> releases_;
};

} // namespace vantrod

#endif
