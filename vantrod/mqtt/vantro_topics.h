// vantro's own topic set under the prefix P:
//   P/power                 ON, OFF or UNKNOWN        P/power/set                 ON, OFF
//   P/line                  up or down                P/line/reason               why it is down (deleted while up)
//   P/contact/A             ACTIVE or INACTIVE, by address A; P/contact/name/NAME where the file names it
//   P/element/N             STRAIGHT, ROUND, GREEN, RED or UNKNOWN (a signal's GREEN/RED)
//                                                     P/element/N/set             STRAIGHT, ROUND, GREEN, RED
//   P/train/N/speed         the step 0-14             P/train/N/speed/set         0-14
//   P/train/N/direction     FORWARD, REVERSE, STOP    P/train/N/direction/set     FORWARD, REVERSE, STOP (a halt)
//   P/train/N/function      ON or OFF                 P/train/N/function/set      ON, OFF
#ifndef VANTROD_MQTT_VANTRO_TOPICS_H
#define VANTROD_MQTT_VANTRO_TOPICS_H

#include "mqtt/topic_shape.h"

#include <string>

namespace vantrod::mqtt {

class VantroTopics : public TopicShape {
public:
    explicit VantroTopics(std::string prefix);

    std::vector<std::string> subscriptions() const override;
    std::vector<std::string> stopTopics() const override;
    std::vector<Message> wholeState(const LayoutModel &model, const LineState &line) const override;
    std::vector<Message> changed(const LayoutModel &model, const LayoutModel::Change &change) const override;
    std::vector<Message> lineChanged(const LineState &line) const override;
    Parsed parse(const LayoutModel &model, const std::string &topic, const std::string &payload) const override;

    // A name as one topic level: / + # and control characters become _.
    static std::string level(const std::string &name);

private:
    Message power(const LayoutModel &model) const;
    void contact(const LayoutModel &model, int address, std::vector<Message> &out) const;
    Message element(const LayoutModel &model, int id) const;
    void train(const LayoutModel &model, int id, std::vector<Message> &out) const;

    std::string prefix_;  // with the / after it
};

} // namespace vantrod::mqtt

#endif
