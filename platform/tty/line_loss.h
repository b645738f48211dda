// The line gone under the device (hung up, unplugged, its descriptor dead): said once and kept
// as the device's reason; from then on nothing more is asked of it, and the engine is shown
// it once as a framing error, whose own line-error path ends the pump.
#pragma once

#include <string>

namespace vantro::tty {

class LineLoss {
public:
    // At an open: the line at path, not lost.
    void reset(const std::string &path);
    bool lost() const { return lost_; }
    void lose(const std::string &reason);
    // A failed call's errno: lost where it says the line is gone, else nothing.
    void byErrno(int error);
    // True once, the first time it is asked after the line was lost.
    bool showOnce();

private:
    std::string path_;
    bool lost_ = false;
    bool shown_ = false;
};

} // namespace vantro::tty
