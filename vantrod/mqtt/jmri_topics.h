// JMRI's topic set under a channel C (put in front as it stands, as JMRI does: "" or
// "mytrains/"):
//   C track/sensor/A             ACTIVE or INACTIVE, contact A (published only)
//   C track/turnout/N            CLOSED (the element's straight/green position) or THROWN
//   C track/power                ON, OFF or UNKNOWN
//   C cab/N/throttle             0-100, percent of the speed steps
//   C cab/N/direction            FORWARD, REVERSE or STOP (an emergency halt)
//   C cab/N/function/F           ON or OFF
// JMRI sends and receives on the same topic, so the turnout, power and cab topics carry both
// the state and the commands, and the broker hands the bridge its own states back. So:
//  - a message that asks for what the topic shows now is no command (the bridge's own state
//    back, or a duplicate at QoS 1): acting on it would send a word nobody gave, or loop;
//  - a message equal to one the bridge published on the topic and has not had back yet is
//    its own, late: it is no command either (another front end changed the state since),
//    unless it stops something (power OFF, a halt, speed 0), which is always carried out;
//  - an empty message is a deletion, no command; UNKNOWN (and a turnout's INCONSISTENT) say
//    nothing to do.
// A command that arrives retained (the broker's copy, from before the bridge subscribed) is
// the bridge's to ignore, as on every set.
// Payloads are JMRI's words in upper case; white space around them is dropped.
#ifndef VANTROD_MQTT_JMRI_TOPICS_H
#define VANTROD_MQTT_JMRI_TOPICS_H

#include "mqtt/topic_shape.h"

#include <deque>
#include <map>
#include <string>

namespace vantrod::mqtt {

class JmriTopics : public TopicShape {
public:
    static constexpr int kMaxFunction = 28;  // cab/N/function/0..28

    explicit JmriTopics(std::string channel);

    std::vector<std::string> subscriptions() const override;
    std::vector<std::string> stopTopics() const override;
    std::vector<Message> wholeState(const LayoutModel &model, const LineState &line) const override;
    std::vector<Message> changed(const LayoutModel &model, const LayoutModel::Change &change) const override;
    std::vector<Message> lineChanged(const LineState &line) const override;
    Parsed parse(const LayoutModel &model, const std::string &topic, const std::string &payload) const override;

    // What the topics show, as the bridge publishes it.
    static std::string powerText(const LayoutModel &model);
    static std::string turnoutText(const LayoutModel &model, int id);
    static int throttlePercent(int step);  // the percent whose step is step

private:
    // The elements and trains with topics of their own: named in the layout file, or used.
    static bool published(const LayoutModel &model, int element);
    static bool cabPublished(const LayoutModel &model, int train);
    Message turnout(const LayoutModel &model, int id) const;
    void cab(const LayoutModel &model, int id, std::vector<Message> &out) const;
    void cabCleared(const LayoutModel &model, int id, std::vector<Message> &out) const;
    Parsed cabCommand(const LayoutModel &model, const std::string &rest, const std::string &payload) const;

    // Records what goes out on a topic that is also a command topic.
    void sent(const std::vector<Message> &out) const;
    // Whether payload is one the bridge sent on topic and has not had back; takes it and
    // the older ones off.
    bool ownEcho(const std::string &topic, const std::string &payload) const;

    std::string channel_;
    // Per command topic, what was published and not yet seen back (newest last, at most
    // kEchoes). The shape's only state: the bridge calls it on the loop's thread alone.
    static constexpr size_t kEchoes = 8;
    mutable std::map<std::string, std::deque<std::string>> unechoed_;
};

} // namespace vantrod::mqtt

#endif
