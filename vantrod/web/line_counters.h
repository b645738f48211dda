// The daemon's sample of the line as the panel's counters.
#ifndef VANTROD_WEB_LINE_COUNTERS_H
#define VANTROD_WEB_LINE_COUNTERS_H

#include "line/line_health.h"
#include "line_meter.h"

namespace vantrod::web {

LineCounters lineCounters(const LineSample &sample);

} // namespace vantrod::web

#endif
