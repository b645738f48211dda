// The simulated world outside the PC: UART, wire, central interface and layout behind one
// mutex, advanced lazily to the steady clock. The in-process device and vantrosim each own
// one; the control channel's commands are a table over its operations.
#ifndef VANTRO_SIM_WORLD_H
#define VANTRO_SIM_WORLD_H

#include "vantro_sim.h"

#include "central_interface.h"
#include "layout.h"
#include "serial_line.h"
#include "trace.h"
#include "uart16550.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vantro::sim {

class World {
public:
    World();

    // Guards everything below; every operation is called with it held.
    std::mutex mutex_;

    // Brings the model to the steady clock's now. access: a register access.
    void sync(bool access);
    void advanceTo(Nanos t);
    void updateCts();
    Nanos realNow() const;

    // The control channel's operations, at the current simulated time.
    void setContact(unsigned module, unsigned contact, ContactMode mode);
    void setTrainsRunning(bool running);
    void holdCts(bool hold);
    void answerPolls(bool answer);
    void injectLineError(LineError error);
    void injectStray(uint8_t byte);
    void setRunaway(bool on);
    void setInterfaceBaud(unsigned rate);
    void clearFaults();
    LayoutState state();
    // The lines of the "state" reply.
    std::vector<std::string> stateLines();

    // One control-channel command line (synced first): the reply lines before "ok"; throws
    // std::invalid_argument with the reason where the channel answers "error".
    std::vector<std::string> command(const std::string &line);
    // The control channel's whole reply to a line: the reply lines and "ok", or "error
    // <reason>". Takes the mutex.
    std::string answer(const std::string &line);
    // The control channel's commands, one usage line each.
    static std::vector<std::string> usage();

    std::chrono::steady_clock::time_point origin_;
    Nanos now_ = 0;
    Nanos offset_ = 0;
    Nanos maxStall_ = 0;
    Nanos lastAccess_ = 0;
    bool paused_ = false;
    Nanos pausedAt_ = 0;  // real time of the pause
    SerialLine toInterface_;
    SerialLine fromInterface_;
    Trace trace_;
    Layout layout_;
    CentralInterface iface_;
    Uart16550 uart_;
    uint64_t base_ = 0;
    unsigned mappings_ = 0;
    unsigned mapCount_ = 0;
    bool runaway_ = false;
};

} // namespace vantro::sim

#endif
