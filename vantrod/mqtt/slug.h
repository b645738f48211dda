// Names from the layout file as ids: lower-case letters, digits and _ alone.
#ifndef VANTROD_MQTT_SLUG_H
#define VANTROD_MQTT_SLUG_H

#include <string>

namespace vantrod::mqtt {

// "Bahnhof Süd, Gleis 3" -> "bahnhof_sud_gleis_3": ASCII letters lower-cased, Latin-1's
// accented letters without their accents, every other run of bytes one _, none at either
// end; "" where nothing is left.
std::string slug(const std::string &text);

} // namespace vantrod::mqtt

#endif
