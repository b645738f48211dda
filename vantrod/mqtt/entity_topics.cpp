/*
 * Fills an EntityTopics for one of two topic sets, so that code using it need not know which set
 * is in use. With prefix "a", vantroEntities puts the state of element 5 on "a/element/5" and its
 * command on "a/element/5/set".
 */
#include "mqtt/entity_topics.h"

namespace vantrod::mqtt {

EntityTopics vantroEntities(const std::string &prefix)
{
    const std::string p = prefix + "/";
    EntityTopics t;
    t.contact = {p + "contact/", ""};
    t.contactOn = "ACTIVE";
    t.contactOff = "INACTIVE";
    t.element = {p + "element/", ""};
    t.elementSet = {p + "element/", "/set"};
    t.turnoutOn = "ROUND";
    t.turnoutOff = "STRAIGHT";
    t.signalOn = "GREEN";
    t.signalOff = "RED";
    t.power = p + "power";
    t.powerSet = p + "power/set";
    t.powerOn = "ON";
    t.powerOff = "OFF";
    t.unknown = "UNKNOWN";
    return t;
}

EntityTopics jmriEntities(const std::string &channel)
{
    EntityTopics t;
    t.contact = {channel + "track/sensor/", ""};
    t.contactOn = "ACTIVE";
    t.contactOff = "INACTIVE";
    t.element = {channel + "track/turnout/", ""};
    t.elementSet = t.element;
    t.turnoutOn = "THROWN";
    t.turnoutOff = "CLOSED";
    // Signals share the turnout topics here: green is the straight position, so on is CLOSED, the
    // reverse of a turnout.
    t.signalOn = "CLOSED";
    t.signalOff = "THROWN";
    t.power = channel + "track/power";
    t.powerSet = t.power;
    t.powerOn = "ON";
    t.powerOff = "OFF";
    t.unknown = "UNKNOWN";
    return t;
}

} // namespace vantrod::mqtt
