// The bridge to an MQTT broker as one of the daemon's front ends: made from the
// options where --mqtt names a broker, with the login from the credentials file.
#ifndef VANTROD_MQTT_MQTT_FRONT_END_H
#define VANTROD_MQTT_MQTT_FRONT_END_H

#include "front_end.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace vantrod::mqtt {

// The environment variable naming the credentials file (set in /etc/default/vantrod).
inline constexpr const char *kCredentialsVariable = "VANTROD_MQTT_CREDENTIALS";

// nullptr without --mqtt; throws std::runtime_error (the log's text without "error: ")
// where the credentials file or the TLS files cannot be used.
std::unique_ptr<FrontEnd> makeMqttFrontEnd(const Daemon &daemon);

} // namespace vantrod::mqtt

#endif
