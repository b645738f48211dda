// The daemon's sample of the line as the panel's counters.
#ifndef VANTROD_WEB_LINE_COUNTERS_H
#define VANTROD_WEB_LINE_COUNTERS_H

#include "line/line_health.h"
#include "line/line_reading.h"
#include "line_meter.h"

namespace vantrod::web {

LineCounters lineCounters(const LineSample &sample);
// A front end's reading: what waits in the daemon's queue counts with what waits in
// the engine's; the keeper's word on the line (down but for the first start's
// wait), while down its reason and its next retry, else the device's reason for a
// pump that just ended.
LineCounters lineCounters(const LineReading &reading);

} // namespace vantrod::web

#endif
