// The broker's user and password, from the file VANTROD_MQTT_CREDENTIALS names (set in
// /etc/default/vantrod): lines "user=NAME" and "password=SECRET", blank lines and lines
// starting with # between them. The values never reach the log or an error text.
#ifndef VANTROD_MQTT_CREDENTIALS_H
#define VANTROD_MQTT_CREDENTIALS_H

#include <string>

namespace vantrod::mqtt {

struct Credentials {
    std::string user;
    std::string password;
};

// False with *error where the file cannot be read or is not well formed. *warning
// (else "") where it works but every user of the machine may read or change it.
bool readCredentials(const std::string &path, Credentials &out, std::string *error, std::string *warning);

} // namespace vantrod::mqtt

#endif
