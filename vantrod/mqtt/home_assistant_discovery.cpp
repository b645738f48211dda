/*
 * Describes the layout's contacts, elements and track power to Home Assistant as JSON configs. The
 * constructor fixes the device id and the shared blocks once; wholeState then walks the layout,
 * and each entity's function passes its own keys through config, which adds the rest and names the
 * topic. The object keeps no state that changes after construction. parse handles the one incoming
 * topic, where "online" leads to everything being published again.
 */
#include "mqtt/home_assistant_discovery.h"

#include "mqtt/slug.h"

#include <utility>

namespace vantrod::mqtt {

namespace {

using nlohmann::json;

const char *const kBlank = " \t\r\n";

// UNKNOWN from the set is Home Assistant's "None": the state not known.
std::string switchState(const std::string &unknown)
{
    // The set's text goes between single quotes as it stands, so it must hold none itself. Other
    // values pass through and are compared with payload_on and payload_off.
    return "{{ 'None' if value == '" + unknown + "' else value }}";
}

// The entity id's object part: the name's slug, else what the entity is.
std::string entityId(const std::string &component, const std::string &device, const std::string &name,
                     const std::string &fallback)
{
    // With device "vantrod_club", a contact 7 whose name has an empty slug becomes
    // "binary_sensor.vantrod_club_contact_7".
    const std::string s = slug(name);
    return component + "." + device + "_" + (s.empty() ? fallback : s);
}

} // namespace

HomeAssistantDiscovery::HomeAssistantDiscovery(Settings settings) : settings_(std::move(settings))
{
    // The settings parameter has been moved from by now, so the body reads settings_ only.
    const std::string name = slug(settings_.name);
    device_ = name.empty() ? "vantrod" : "vantrod_" + name;
    // One device, one availability, one origin: the same blocks in every config.
    common_ = {
        {"availability", json::array({{
                             {"topic", settings_.status},
                             {"payload_available", "online"},
                             {"payload_not_available", "offline"},
                         }})},
        {"device",
         {
             {"identifiers", json::array({device_})},
             {"name", settings_.name.empty() ? std::string("vantrod") : "vantrod " + settings_.name},
             {"manufacturer", "Vantro"},
             {"model", "vantrod"},
             {"sw_version", settings_.version},
         }},
        {"origin", {{"name", "vantrod"}, {"sw_version", settings_.version}}},
    };
}

std::vector<std::string> HomeAssistantDiscovery::subscriptions() const
{
    return {settings_.prefix + "/status"};
}

Message HomeAssistantDiscovery::config(const std::string &component, const std::string &id, json entity) const
{
    // The id is built from the address or number, not the entity's name, so a renamed contact or
    // element keeps its unique_id and its config topic.
    entity["unique_id"] = id;
    entity.update(common_);
    // A name that is not valid UTF-8 would make dump throw; replace writes U+FFFD for the bad
    // bytes instead.
    return {settings_.prefix + "/" + component + "/" + id + "/config",
            entity.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Message HomeAssistantDiscovery::contact(const LayoutFile::Contact &c) const
{
    const EntityTopics &t = settings_.entities;
    const std::string number = std::to_string(c.address);
    return config("binary_sensor", device_ + "_contact_" + number,
                  {
                      {"name", c.name},
                      {"default_entity_id", entityId("binary_sensor", device_, c.name, "contact_" + number)},
                      {"device_class", "occupancy"},
                      {"state_topic", t.contact.at(c.address)},
                      {"payload_on", t.contactOn},
                      {"payload_off", t.contactOff},
                      {"qos", 1},
                  });
}

Message HomeAssistantDiscovery::element(const LayoutFile::Element &e) const
{
    const EntityTopics &t = settings_.entities;
    // The kind has to choose the payloads: in JMRI's set CLOSED is on for a signal but off for a
    // turnout. Every kind but Signal takes the turnout's words.
    const bool signal = e.kind == LayoutFile::Kind::Signal;
    const std::string number = std::to_string(e.id);
    // With optimistic false the switch waits for the state topic instead of assuming its command
    // worked; with retain false the broker keeps no command to replay later.
    return config("switch", device_ + "_element_" + number,
                  {
                      {"name", e.name},
                      {"default_entity_id", entityId("switch", device_, e.name, "element_" + number)},
                      {"command_topic", t.elementSet.at(e.id)},
                      {"state_topic", t.element.at(e.id)},
                      {"payload_on", signal ? t.signalOn : t.turnoutOn},
                      {"payload_off", signal ? t.signalOff : t.turnoutOff},
                      {"value_template", switchState(t.unknown)},
                      {"optimistic", false},
                      {"qos", 1},
                      {"retain", false},
                  });
}

Message HomeAssistantDiscovery::power() const
{
    const EntityTopics &t = settings_.entities;
    return config("switch", device_ + "_power",
                  {
                      {"name", "Track power"},
                      {"default_entity_id", "switch." + device_ + "_track_power"},
                      {"command_topic", t.powerSet},
                      {"state_topic", t.power},
                      {"payload_on", t.powerOn},
                      {"payload_off", t.powerOff},
                      {"value_template", switchState(t.unknown)},
                      {"optimistic", false},
                      {"qos", 1},
                      {"retain", false},
                  });
}

std::vector<Message> HomeAssistantDiscovery::wholeState(const LayoutModel &model, const LineState &) const
{
    std::vector<Message> out;
    // Layout entries whose address or id the model does not accept get no config.
    for (const LayoutFile::Contact &c : model.layout().contacts)
        if (model.validContact(c.address))
            out.push_back(contact(c));
    for (const LayoutFile::Element &e : model.layout().elements)
        if (LayoutModel::validElement(e.id))
            out.push_back(element(e));
    out.push_back(power());
    return out;
}

std::vector<Message> HomeAssistantDiscovery::changed(const LayoutModel &, const LayoutModel::Change &) const
{
    // A config holds names, topics and payload words but no current state, so a change in the
    // model alters none.
    return {};
}

std::vector<Message> HomeAssistantDiscovery::lineChanged(const LineState &) const
{
    return {};
}

Parsed HomeAssistantDiscovery::parse(const LayoutModel &, const std::string &topic, const std::string &payload) const
{
    Parsed p;
    if (topic != settings_.prefix + "/status")
        return p;
    const size_t first = payload.find_first_not_of(kBlank);
    // For " online\n" first is 1 and the last character kept is at 6, so six characters are
    // compared. An all-blank payload gives npos, which would make substr throw.
    if (first != std::string::npos && payload.substr(first, payload.find_last_not_of(kBlank) - first + 1) == "online")
        p.outcome = Parsed::Outcome::Republish;
    return p;
}

} // namespace vantrod::mqtt
