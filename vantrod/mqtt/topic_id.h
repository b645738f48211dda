// An id as a topic level names it.
#ifndef VANTROD_MQTT_TOPIC_ID_H
#define VANTROD_MQTT_TOPIC_ID_H

#include <string>

namespace vantrod::mqtt {

// A decimal number 1..high, digits only, no leading zero (007 is not 7).
inline bool readId(const std::string &text, int high, int &out)
{
    if (text.empty() || text.size() > 3 || text[0] == '0')
        return false;
    int n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return false;
        n = n * 10 + (ch - '0');
    }
    if (n > high)
        return false;
    out = n;
    return true;
}

} // namespace vantrod::mqtt

#endif
