// The engine's codes as the daemon shows them, in its log and in the panel's JSON.
#ifndef VANTROD_ERROR_TEXT_H
#define VANTROD_ERROR_TEXT_H

#include <string>

namespace vantrod {

// "0x50001".
std::string codeText(unsigned int code);

// What the code means, in the engine's words (libvantro's getErrorText); "" for 0.
std::string errorText(unsigned int code);

} // namespace vantrod

#endif
