// SRCP as one of the daemon's front ends: the server made from the options.
#ifndef VANTROD_SRCP_FRONT_END_H
#define VANTROD_SRCP_FRONT_END_H

#include "front_end.h"

#include <memory>

namespace vantrod {

// Binds --srcp; throws CannotListen when it cannot.
std::unique_ptr<FrontEnd> makeSrcpFrontEnd(const Daemon &daemon);

} // namespace vantrod

#endif
