/*
 * Builds the JSON that the bridge publishes about itself and the Home Assistant discovery configs
 * that read it. ownStateJson lays out the values, and ownConfigs makes a broker sensor on the
 * status topic and one sensor for each value on the state topic. The two are tied by the JSON's
 * keys: each sensor's template names a path in that state, so a key renamed in one must be renamed
 * in the other. Nothing is kept between calls; the results depend on the arguments alone.
 */
#include "own_config.h"

#include "topic_names.h"
#include "xap/version.h"

#include <algorithm>

namespace xapmqtt {

namespace {

using Json = nlohmann::ordered_json;

// One sensor of the state: its object id, its name and the path of its
// value in the state's JSON.
struct Counted {
  std::string object;
  std::string name;
  // Dots step into nested objects: refused.sources is the key sources inside refused.
  std::string path;
  bool total;  // a count that only grows while the bridge runs
};

}  // namespace

Json ownStateJson(const OwnState &state) {
  Json json = {{"version", XAP_VERSION},
               {"sources", state.sources},
               {"endpoints", state.endpoints},
               {"dropped", state.dropped},
               {"refused",
                {{"sources", state.refusedSources},
                 {"endpoints", state.refusedEndpoints},
                 {"commands", state.refusedCommands}}}};
  // A null link adds no key at all, to match ownConfigs, which makes no link sensors without a
  // counters object.
  if (state.link.is_object()) json["link"] = state.link;
  return json;
}

std::string ownNodeId(const DiscoveryNames &names) {
  return discoveryId(names.bridgeId) + "_bridge";
}

std::vector<std::pair<std::string, Json>> ownConfigs(const DiscoveryNames &names,
                                                     const Json &linkCounters) {
  const std::string node = ownNodeId(names);
  const std::string slug = slugOf(names.bridgeId);
  // A bridge id that leaves an empty slug gets the bare name, without a trailing underscore.
  const std::string object = slug.empty() ? "xap_mqtt" : "xap_mqtt_" + slug;
  // Of an endpoint, the unique id ends in its discoveryId, which never has
  // a lower-case letter after "_": these are the bridge's alone.
  const std::string unique = "xap-mqtt_" + discoveryId(names.bridgeId) + "_bridge_";
  // One topic with two uses: the broker sensor's state, and the availability of the other sensors.
  const std::string status = statusTopic(names.base);
  const std::string state = ownStateTopic(names.base);
  const Json device = {
      {"identifiers", Json::array({"xap-mqtt_" + discoveryId(names.bridgeId)})},
      {"name", "xap-mqtt " + names.bridgeId},
      {"manufacturer", "xap-mqtt"},
      {"model", "xAP to MQTT bridge"},
      {"sw_version", XAP_VERSION}};
  const Json origin = {{"name", "xap-mqtt"}, {"sw_version", XAP_VERSION}};
  // The node is a whole level of the topic, as in PREFIX/sensor/NODE/dropped/config; OwnDevice
  // finds the configs it reads back by that level.
  const auto topic = [&](const char *component, const std::string &id) {
    return names.prefix + "/" + component + "/" + node + "/" + id + "/config";
  };

  std::vector<std::pair<std::string, Json>> configs;
  Json broker = {{"name", "Broker"},
                 {"unique_id", unique + "broker"},
                 {"default_entity_id", "binary_sensor." + object + "_broker"},
                 {"state_topic", status},
                 {"payload_on", kOnline},
                 {"payload_off", kOffline},
                 {"device_class", "connectivity"},
                 {"entity_category", "diagnostic"},
                 {"device", device},
                 {"origin", origin}};
  configs.emplace_back(topic("binary_sensor", "broker"), std::move(broker));

  std::vector<Counted> counted = {
      {"sources", "Sources", "sources", false},
      {"endpoints", "Endpoints", "endpoints", false},
      {"dropped", "Dropped", "dropped", true},
      {"refused_sources", "Refused sources", "refused.sources", true},
      {"refused_endpoints", "Refused endpoints", "refused.endpoints", true},
      {"refused_commands", "Refused commands", "refused.commands", true},
  };
  // The link's counters by their keys, each a name as a template reads it.
  if (linkCounters.is_object())
    for (const auto &[key, value] : linkCounters.items()) {
      // The key goes unchanged into a topic, an id and a template path, so one that slugOf would
      // alter is left out.
      if (key.empty() || slugOf(key) != key) continue;
      std::string name = "Link " + key;
      std::replace(name.begin(), name.end(), '_', ' ');
      // The key hop_limit gives the object link_hop_limit, the name "Link hop limit" and the path
      // link.hop_limit, below the link key of ownStateJson.
      counted.push_back({"link_" + key, name, "link." + key, true});
    }
  for (const Counted &c : counted) {
    Json config = {{"name", c.name},
                   {"unique_id", unique + c.object},
                   {"default_entity_id", "sensor." + object + "_" + c.object},
                   {"state_topic", state},
                   {"value_template", "{{ value_json." + c.path + " }}"},
                   {"state_class", c.total ? "total_increasing" : "measurement"},
                   {"entity_category", "diagnostic"},
                   {"availability_topic", status},
                   {"payload_available", kOnline},
                   {"payload_not_available", kOffline},
                   {"device", device},
                   {"origin", origin}};
    configs.emplace_back(topic("sensor", c.object), std::move(config));
  }
  return configs;
}

}  // namespace xapmqtt
