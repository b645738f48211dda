// The SRCP listener and its sessions, on the daemon's event loop.
#ifndef VANTROD_SRCP_SERVER_H
#define VANTROD_SRCP_SERVER_H

#include "allow_list.h"
#include "layout_model.h"
#include "log.h"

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
#include <vector>

namespace vantrod {

class SrcpSession;

class SrcpServer : public LayoutModel::Listener {
public:
    struct Settings {
        boost::asio::ip::tcp::endpoint endpoint;
        AllowList allow;
        std::string version;                 // in the welcome line
        size_t outputLimit = 128 * 1024;     // bytes a session may have unsent before it is dropped
        size_t maxSessions = 64;             // beyond: one error line, then closed
        std::chrono::milliseconds handshakeTimeout{30000};  // to GO; 0: none
    };

    // Binds and listens; throws boost::system::system_error when it cannot.
    SrcpServer(boost::asio::io_context &loop, LayoutModel &model, Settings settings);
    ~SrcpServer() override;

    boost::asio::ip::tcp::endpoint localEndpoint() const;
    void start();              // accepts connections from now on
    // Closes the listener; sessions stay open but carry out no further requests.
    void stopAccepting();
    // Sends what each session has unsent (for at most a second), closes every session,
    // then calls done on the loop.
    void closeSessions(std::function<void()> done);
    // Called on TERM 0 SERVER, after its reply was queued.
    void onTerminate(std::function<void()> handler) { terminate_ = std::move(handler); }
    size_t sessionCount() const { return sessions_.size(); }

    void layoutChanged(const LayoutModel::Change &change) override;

private:
    friend class SrcpSession;
    void accept();
    void remove(SrcpSession *session);
    void infoStarted(const std::shared_ptr<SrcpSession> &session);
    void checkClosed();
    // After delay ms the port of an element switched with a delay reads 0 again.
    void scheduleRelease(int id, int port, int delayMillis);

    boost::asio::io_context &loop_;
    LayoutModel &model_;
    Settings settings_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    LogThrottle refusals_, acceptFailures_;
    boost::asio::steady_timer closeTimer_;
    std::function<void()> closeDone_;
    std::chrono::steady_clock::time_point closeDeadline_;
    bool accepting_ = false;
    bool stopping_ = false;  // no more requests are carried out
    uint64_t nextId_ = 1;
    std::vector<std::shared_ptr<SrcpSession>> sessions_;
    std::vector<std::shared_ptr<SrcpSession>> infoSessions_;
    std::vector<std::shared_ptr<SrcpSession>> waiters_;  // sessions in a WAIT
    std::function<void()> terminate_;
    std::array<uint32_t, LayoutModel::kElements + 1> elementChanges_{};  // counts every change of an element
    std::map<int, std::unique_ptr<boost::asio::steady_timer>> releases_;
};

} // namespace vantrod

#endif
