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
#include <functional>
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
    void receiveAtPc(Nanos t);

    // The control channel's operations, at the current simulated time. Line errors and the
    // runaway are the UART's: with the PC at the far end they throw std::invalid_argument.
    void setContact(unsigned module, unsigned contact, ContactMode mode);
    // Throws std::invalid_argument for a module, contact or flicker out of range.
    void setFlicker(unsigned module, unsigned contact, const Flicker &flicker);
    void setTrainsRunning(bool running);
    void holdCts(bool hold);
    void answerPolls(bool answer);
    void injectLineError(LineError error);
    void injectStray(uint8_t byte);
    void setRunaway(bool on);
    void setInterfaceBaud(unsigned rate);
    // The interface switched off or on (CentralInterface::setPowered).
    void setInterfacePowered(bool on);
    // Bytes lost on the way to the interface (toInterface) or to the PC.
    void loseBytes(bool toInterface, unsigned count);
    void clearFaults();
    LayoutState state();
    // The lines of the "state" reply.
    std::vector<std::string> stateLines();

    // One control-channel command line (synced first): the reply lines before "ok"; throws
    // std::invalid_argument with the reason where the channel answers "error".
    std::vector<std::string> command(const std::string &line);
    // The PC at the far end of a line of its own (a pseudo-terminal: PtyFarEnd) instead of
    // behind the UART: its bytes come in through pcByte, the interface's answers go out
    // through takeForPc. A byte that comes while the interface holds clear to send low is a
    // handshake violation (counted, and a line in the trace and in "state"), allowing
    // deliveryAllowance for late delivery: vantro::line::kVantrosimDeliveryAllowance in
    // vantrosim, kTestInterfaceDeliveryAllowance in the tests' far end.
    void attachPc(Nanos deliveryAllowance);
    void pcByte(uint8_t byte);  // a byte from the PC, arrived now
    // Told of each byte from the PC once it is on its way, under the mutex (none by default).
    std::function<void(uint8_t)> pcByteSeen;
    // The PC's line is dead: its bytes go nowhere (a test's far end, its PC gone at once).
    bool pcLineDead = false;
    // The bytes that have arrived at the PC's end since the last call; answerEnds, where
    // given, gets the offsets in them of the bytes that end a poll's answer.
    std::string takeForPc(std::vector<size_t> *answerEnds = nullptr);
    Nanos nextEvent() const;    // when the next byte arrives at either end, or kNever
    uint64_t pcBytes() const { return pcBytes_; }
    uint64_t violations() const { return violations_; }

    // The control channel's whole reply to a line: the reply lines and "ok", or "error
    // <reason>". Takes the mutex.
    std::string answer(const std::string &line);
    // The control channel's commands, one usage line each; external: as served with the PC
    // at the far end of a line, where the UART's own faults are the PC's.
    static std::vector<std::string> usage(bool external = false);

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

    bool external_ = false;  // the PC is at the far end of a line, not behind the UART
    SerialReceiver pcRx_;    // the PC's receiver (external)
    Nanos deliveryAllowance_ = 0;
    std::string toPc_;
    std::vector<size_t> answerEnds_;  // in toPc_
    Nanos answerTaken_ = -1;          // the last byte of the last answer the PC has taken
    uint64_t pcBytes_ = 0;
    uint64_t violations_ = 0;
};

} // namespace vantro::sim

#endif
