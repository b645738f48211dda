// Log lines on standard error, each with a time stamp.
#ifndef VANTROD_LOG_H
#define VANTROD_LOG_H

#include <string>

namespace vantrod {

// Writes "<yyyy-mm-dd hh:mm:ss.mmm> <text>\n" to standard error in one write.
// Safe from any thread.
void logLine(const std::string &text);

// Local time of now as "yyyy-mm-dd hh:mm:ss.mmm".
std::string logStamp();

} // namespace vantrod

#endif
