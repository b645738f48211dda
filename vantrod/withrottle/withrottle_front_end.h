// WiThrottle as one of the daemon's front ends: the server made from the options,
// advertised on the network once it listens beyond the loopback.
#ifndef VANTROD_WITHROTTLE_FRONT_END_H
#define VANTROD_WITHROTTLE_FRONT_END_H

#include "front_end.h"

#include <memory>

namespace vantrod::withrottle {

// Binds --withrottle; nullptr with --no-withrottle; throws CannotListen when it
// cannot bind. Made after the web panel, whose port it tells the phones.
std::unique_ptr<FrontEnd> makeWiThrottleFrontEnd(const Daemon &daemon);

} // namespace vantrod::withrottle

#endif
