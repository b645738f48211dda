/*
 * libvantrosim: the simulated layout behind the UART's ports.
 *
 * A 16550 UART, the layout's central interface at the far end of the line, an
 * S88 bus of 16 modules x 16 contacts and trains moving along a loop of track.
 * One simulator exists per process; it is created at the first mapping of the
 * ports (or the first use of the C++ API) and lives as long as the process.
 * Bytes take their real time on the line (steady clock).
 *
 * Settings, read when the simulator is created:
 *   VANTRO_SIM_TRACE=<file>        trace of the line, one line per byte
 *   VANTRO_SIM_CONTROL=<path>      control channel on a Unix stream socket
 *   VANTRO_SIM_CTS_DELAY_US=<us>   the interface's processing time before it
 *                                  gives clear to send back (default 250)
 *   VANTRO_SIM_MAX_STALL_MS=<ms>   for tests on loaded machines: while bytes
 *                                  are on their way to the PC, simulated time
 *                                  runs at most this far past the last register
 *                                  access (default 0: off, time is real time)
 */
#ifndef VANTRO_SIM_H
#define VANTRO_SIM_H

#define VANTRO_SIM_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct vantro_device;

/* The device table of the simulated layout (the platform's "sim" device). */
VANTRO_SIM_API const struct vantro_device *vantro_sim_device(void);

#ifdef __cplusplus
}

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantro::sim {

enum class ContactMode { Track, On, Off };
enum class LineError { Framing, Parity, Overrun };

// A contact flickering as dirty wheels make it: while it reads set it drops to free for
// dropMs, perSecond times a second; each arrival and departure bounces for bounceMs (one
// bounce in its middle third). All 0: a clean contact.
struct Flicker {
    unsigned dropMs = 0;     // 0-1000, under a second's share of each drop
    unsigned perSecond = 0;  // 0-100; 0 with drops of 0 ms
    unsigned bounceMs = 0;   // 0-1000
};

struct TrainState {
    unsigned id;
    unsigned speed;      // 0..14
    bool forward;
    bool function;
    double position;     // front end along the loop, in contacts (0 <= position < 256)
};

struct ElementState {
    unsigned id;
    bool straight;       // straight/green, else round/red
    bool solenoidOn;
    uint64_t solenoidMicros;  // how long the solenoid is (or last was) energised
};

struct LayoutState {
    bool power;
    bool resetMode;
    std::vector<TrainState> trains;      // every train ever addressed, ascending id
    std::vector<ElementState> elements;  // every element ever addressed, ascending id
    std::array<uint16_t, 16> contacts;   // contact c of module m is bit 16 - c of word m
    uint64_t polls;                      // polls answered
};

class World;

// The process's simulator. Every operation is thread-safe.
class VANTRO_SIM_API Simulator {
public:
    static Simulator &instance();

    // One control-channel command line; returns the reply lines before "ok" and
    // throws std::invalid_argument with the reason where the channel answers "error".
    std::vector<std::string> command(const std::string &line);

    // The control channel's operations.
    void setContact(unsigned module, unsigned contact, ContactMode mode);  // module 0-15, contact 1-16
    void setFlicker(unsigned module, unsigned contact, const Flicker &flicker);
    void setTrainsRunning(bool running);
    void holdCts(bool hold);
    void answerPolls(bool answer);
    void injectLineError(LineError error);
    void injectStray(uint8_t byte);
    void setRunaway(bool on);
    void setInterfaceBaud(unsigned rate);
    // The interface switched off (clear to send low, bytes lost, the track without power) or
    // on again (holding nothing of a word).
    void setInterfacePowered(bool on);
    // The next `count` bytes from the PC (toInterface) or to the PC are lost on the way (in
    // place of a count still pending).
    void loseBytes(bool toInterface, unsigned count);
    void clearFaults();  // the interface switched on too
    LayoutState state();

    // For tests.
    void resetLayout();                    // power on, no trains or elements, contacts free and tracking
    void traceTo(const std::string &path); // (re)opens the trace; "" ends it
    void listen(const std::string &path);  // control channel at path (replaces an earlier one)
    void setMaxStallMillis(unsigned ms);   // 0: simulated time is real time
    void setInterfaceProcessing(unsigned micros);  // clear to send low after each byte (VANTRO_SIM_CTS_DELAY_US)
    void pauseClock(bool paused);          // stops simulated time (for looking at states that last
                                           // less than a byte); it goes on from there when resumed
    bool mapped();                         // the ports are mapped now
    unsigned mapCount();                   // mappings since the process started
    uint64_t micros();                     // simulated time since the simulator started
    bool lineIdle();                       // nothing on the line in either direction and no poll
                                           // being answered (the receive FIFO may hold bytes)
    std::vector<uint32_t> decodedWords();  // every command word the interface decoded, in order

    // The device table of vantro_sim_device().
    static const vantro_device *device();

    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

private:
    Simulator();
    ~Simulator();

    // The device table's functions, on the process's simulator.
    static int deviceMap(void *context, uint64_t base, size_t len, uintptr_t *handle);
    static int deviceUnmap(void *context, uintptr_t handle, size_t len);
    static uint8_t deviceIn8(void *context, uintptr_t port);
    static void deviceOut8(void *context, uintptr_t port, uint8_t value);
    static const vantro_device deviceTable_;

    World *world_;
};

} // namespace vantro::sim

#endif

#endif
