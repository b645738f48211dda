// The web panel as one of the daemon's front ends: the server made from the
// options, reading the line as the panel's counters.
#ifndef VANTROD_HTTP_FRONT_END_H
#define VANTROD_HTTP_FRONT_END_H

#include "front_end.h"

#include <memory>

namespace vantrod::web {

// Binds --http; nullptr with --no-http; throws CannotListen when it cannot bind.
std::unique_ptr<FrontEnd> makeHttpFrontEnd(const Daemon &daemon);

} // namespace vantrod::web

#endif
