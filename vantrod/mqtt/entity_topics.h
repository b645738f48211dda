// Where a topic set keeps what Home Assistant's entities show and take: the discovery's
// configs point at these topics of the set in use.
#ifndef VANTROD_MQTT_ENTITY_TOPICS_H
#define VANTROD_MQTT_ENTITY_TOPICS_H

#include <string>

namespace vantrod::mqtt {

// A topic with a number in it: head, the number, tail.
struct NumberedTopic {
    std::string head, tail;
    std::string at(int n) const { return head + std::to_string(n) + tail; }
};

struct EntityTopics {
    NumberedTopic contact;                 // a contact's state, by address
    std::string contactOn, contactOff;
    NumberedTopic element, elementSet;     // an element's state and its command topic
    std::string turnoutOn, turnoutOff;     // on: thrown
    std::string signalOn, signalOff;       // on: green
    std::string power, powerSet, powerOn, powerOff;
    std::string unknown;                   // the state text of an element or the power not known
};

// vantro's own set under the prefix (without the / after it).
EntityTopics vantroEntities(const std::string &prefix);
// JMRI's set under the channel: state and command on one topic.
EntityTopics jmriEntities(const std::string &channel);

} // namespace vantrod::mqtt

#endif
