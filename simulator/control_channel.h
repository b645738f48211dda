// The simulator's service thread: serves the control socket (one command per line, replies
// ending with "ok" or "error <reason>") and keeps simulated time moving while nobody
// touches the ports, so that the trace is written as bytes arrive.
#ifndef VANTRO_SIM_CONTROL_CHANNEL_H
#define VANTRO_SIM_CONTROL_CHANNEL_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vantro::sim {

class ControlChannel {
public:
    // handler: a command line -> the whole reply, ending with "ok\n" or "error ...\n".
    using Handler = std::function<std::string(const std::string &line)>;
    using Tick = std::function<void()>;

    ControlChannel(Handler handler, Tick tick);
    ~ControlChannel();
    ControlChannel(const ControlChannel &) = delete;
    ControlChannel &operator=(const ControlChannel &) = delete;

    void start();
    // Listens at path (a stale socket there is removed first), replacing an earlier
    // socket; "" stops listening. Returns false with the reason in *error.
    bool listen(const std::string &path, std::string *error);
    // Ends the thread, closes every connection and removes the socket file.
    void stop();

private:
    struct Client {
        int fd;
        std::string in;
        std::string out;
    };
    void run();
    void closeListener();  // with mutex_ held

    Handler handler_;
    Tick tick_;
    std::mutex mutex_;
    int listenFd_ = -1;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::vector<int> retired_;  // listeners replaced, closed by the thread
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<Client> clients_;  // the thread's own
};

} // namespace vantro::sim

#endif
