// A World's far end on a pseudo-terminal pair, with the PC attached to it (World::attachPc):
// the PC opens the slave, by its name or through a symbolic link; the bytes it writes reach
// the central interface as they are read, and what arrives at the PC's end of the simulated
// line is written back as it arrives. vantrosim serves its line with it, and so does the
// tests' far end (tests/support/pty_interface.h).
#ifndef VANTRO_SIM_PTY_FAR_END_H
#define VANTRO_SIM_PTY_FAR_END_H

#include "serial_line.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vantro::sim {

class World;

class PtyFarEnd {
public:
    PtyFarEnd() = default;
    ~PtyFarEnd();
    PtyFarEnd(const PtyFarEnd &) = delete;
    PtyFarEnd &operator=(const PtyFarEnd &) = delete;

    // A new pair: the master, and the slave held open in raw mode at 2400 baud 8N2, so that
    // the PC may open and close it at will without the master seeing a hang-up. False with
    // the reason in *error.
    bool open(std::string *error);
    // Closes both sides: the PC's end hangs up.
    void close();
    const std::string &path() const { return path_; }

    // Points link at the slave, replacing an earlier link (never a file that is not a
    // symbolic link). False with the reason in *error.
    bool makeLink(const std::string &link, std::string *error);
    // Removes the link if it still points at the slave.
    void removeLink();

    // Serves world's line until stop() or until `until` (a descriptor, -1 for none) is
    // readable. False when waiting fails (errno set).
    bool serve(World &world, int until = -1);
    // From any thread: serve looks at the world again (a control command may have given the
    // PC something to read).
    void wake();
    // From any thread: serve returns.
    void stop();

    // Told on serve's thread, just before the write that hands the PC the last byte of a
    // poll's answer, the monotonic clock's time (none by default).
    std::function<void(Nanos)> answerHandedOver;

private:
    void writeToPc();

    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::string path_;
    std::string link_;
    std::string toPc_;                // arrived at the PC's end, not yet taken by the pseudo-terminal
    std::vector<size_t> answerEnds_;  // in toPc_
};

} // namespace vantro::sim

#endif
