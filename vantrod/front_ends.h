// The daemon's front ends taken through the same steps: made and started in the
// order of their makers, closed and destroyed in the reverse.
#ifndef VANTROD_FRONT_ENDS_H
#define VANTROD_FRONT_ENDS_H

#include "front_end.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <vector>

namespace vantrod {

class FrontEnds {
public:
    // Makes each front end the options keep; a CannotListen from one goes on to the
    // caller, those made before it destroyed.
    FrontEnds(const Daemon &daemon, std::initializer_list<FrontEndMaker> makers);
    ~FrontEnds() { clear(); }
    FrontEnds(const FrontEnds &) = delete;
    FrontEnds &operator=(const FrontEnds &) = delete;

    size_t size() const { return ends_.size(); }
    // Starts each and writes its announcement, a line each, to out.
    void start(std::ostream &out);
    void stopAccepting();
    void lineChanged(LineChange change);
    // Calls done on the loop once every front end has closed its sessions.
    void closeSessions(std::function<void()> done);
    void flushLogs();
    // Destroys the front ends, the last made first.
    void clear();

private:
    std::vector<std::unique_ptr<FrontEnd>> ends_;
};

} // namespace vantrod

#endif
