// The bridge as a Home Assistant device of its own, with a real broker:
// its configs and state read as Home Assistant reads them (each template
// filled in from the retained state), the link's counters by their names,
// and configs that the bridge no longer has cleared after a restart.
#include "mqtt_fixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <set>

using namespace xapmqtttest;
using Json = nlohmann::json;

namespace {

const std::string kOwnConfigs = "homeassistant/+/t_bridge/+/config";

// What a template "{{ value_json.A.B }}" reads of a JSON payload, or null.
Json fill(const std::string &templ, const std::string &payload) {
  static const std::regex form(R"(\{\{ value_json((\.[a-z_]+)+) \}\})");
  std::smatch match;
  if (!std::regex_match(templ, match, form)) return nullptr;
  Json value = Json::parse(payload, nullptr, false);
  std::string path = match[1].str().substr(1);
  std::replace(path.begin(), path.end(), '.', '/');
  const Json::json_pointer pointer("/" + path);
  return value.is_object() && value.contains(pointer) ? value[pointer] : Json(nullptr);
}

// Each config of the bridge's device by its object id (the config topic's
// last level but one).
std::map<std::string, Json> ownConfigs(
    const std::map<std::string, std::string> &retained) {
  std::map<std::string, Json> configs;
  for (const auto &[topic, payload] : retained) {
    const size_t end = topic.rfind('/'), start = topic.rfind('/', end - 1) + 1;
    configs[topic.substr(start, end - start)] = Json::parse(payload, nullptr, false);
  }
  return configs;
}

TEST_F(BridgeNet, OwnDeviceIsReadAsHomeAssistantReadsItWithTheLinksCounters) {
  startBroker();
  startHub();
  startBridge({"--link"});
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  auto state = subscribe(std::string(kBase) + "/bridge");
  auto states = subscribe(std::string(kBase) + "/src/+/bsc");
  for (const char *source : {"acme.lamp.one:a", "acme.lamp.one:b"})
    ASSERT_TRUE(sendTo(
        remote, xapMessage("xAPBSC.info", source, "output.state\n{\nstate=on\n}\n"),
        kBroadcast, XAP_PORT));
  ASSERT_TRUE(sendTo(remote, aliveBeat("acme.lamp.one", 60), kBroadcast, XAP_PORT));
  ASSERT_TRUE(states->waitFor("/src/acme.lamp.one:b/bsc ")) << states->output();
  ASSERT_EQ(
      publish(std::string(kBase) + "/src/acme.lamp.one:a/set", R"({"state":"maybe"})"),
      0);
  // Published again within a few seconds of the change.
  ASSERT_TRUE(state->waitFor(R"("endpoints":2,)", 15000)) << state->output();
  ASSERT_TRUE(state->waitFor(R"("commands":1})", 15000)) << state->output();

  // "xap-mqtt VERSION"
  std::string version = runProgram({builtProgram("xap-mqtt"), "-V"}).output;
  version = version.substr(version.find(' ') + 1);
  version = version.substr(0, version.find('\n'));
  // Everything the broker holds, read once.
  const auto all = retained("#");
  std::map<std::string, std::string> own;
  const std::regex ownTopic("homeassistant/[a-z_]+/t_bridge/[a-z_]+/config");
  for (const auto &[topic, payload] : all)
    if (std::regex_match(topic, ownTopic)) own[topic] = payload;
  const auto configs = ownConfigs(own);
  const std::string link = all.at(std::string(kBase) + "/link");
  const Json linkCounters = Json::parse(link);
  ASSERT_TRUE(linkCounters.is_object()) << link;
  // One sensor of each kind the bridge counts, one of each link counter as
  // the link names it, and the connection.
  std::set<std::string> expected = {
      "broker",          "sources",           "endpoints",       "dropped",
      "refused_sources", "refused_endpoints", "refused_commands"};
  for (const auto &[key, value] : linkCounters.items()) expected.insert("link_" + key);
  std::set<std::string> objects, uniqueIds, entities;
  for (const auto &[object, config] : configs) objects.insert(object);
  EXPECT_EQ(objects, expected);

  const std::regex entityForm("(sensor|binary_sensor)\\.xap_mqtt_t_[a-z0-9_]+");
  Json device;
  std::map<std::string, Json> values;  // by object id, as Home Assistant shows them
  for (const auto &[object, config] : configs) {
    SCOPED_TRACE(object);
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["entity_category"], "diagnostic");
    EXPECT_TRUE(uniqueIds.insert(config.value("unique_id", "")).second);
    const std::string entity = config.value("default_entity_id", "");
    EXPECT_TRUE(std::regex_match(entity, entityForm)) << entity;
    EXPECT_TRUE(entities.insert(entity).second) << entity;
    EXPECT_EQ(config["device"]["sw_version"], version);
    if (device.is_null()) device = config["device"];
    EXPECT_EQ(config["device"], device) << "one device";
    const std::string stateTopic = config.value("state_topic", "");
    ASSERT_EQ(all.count(stateTopic), 1u) << stateTopic;
    const std::string payload = all.at(stateTopic);
    if (object == "broker") {
      EXPECT_EQ(config["device_class"], "connectivity");
      EXPECT_EQ(stateTopic, std::string(kBase) + "/status");
      EXPECT_EQ(payload, config["payload_on"]);
      EXPECT_FALSE(config.contains("availability_topic"))
          << "off, not unavailable, when gone";
      continue;
    }
    EXPECT_EQ(config["availability_topic"], std::string(kBase) + "/status");
    EXPECT_EQ(all.at(config["availability_topic"]), config["payload_available"]);
    values[object] = fill(config.value("value_template", ""), payload);
    EXPECT_TRUE(values[object].is_number_unsigned())
        << config["value_template"] << " of " << payload;
  }
  EXPECT_EQ(device["identifiers"], Json::array({"xap-mqtt_t"}));
  EXPECT_EQ(values["endpoints"], 2);
  size_t sources = 0;
  for (const auto &[topic, payload] : all)
    sources += std::regex_match(topic, std::regex("xap/t/src/[^/]+/status"));
  EXPECT_EQ(values["sources"], sources);
  EXPECT_EQ(values["refused_commands"], 1);
  EXPECT_EQ(values["dropped"], 0);
  EXPECT_GT(values["link_published"], 0) << "the datagrams heard";

  // Home Assistant starts again: the device's configs come again.
  auto again = subscribe(kOwnConfigs);
  ASSERT_TRUE(again->waitFor("/broker/config {")) << again->output();
  ASSERT_EQ(publish("homeassistant/status", "online"), 0);
  EXPECT_TRUE(again->waitFor("/broker/config {", 5000));
  for (int i = 0; i < 30 && again->count("/broker/config {") < 2; ++i) again->drain(100);
  EXPECT_EQ(again->count("/broker/config {"), 2u) << again->output();

  // Without the link: its counters' configs go, the rest stay.
  restartBridge();
  EXPECT_TRUE(bridge->waitFor("Cleared the config homeassistant/sensor/t_bridge/link_"))
      << bridge->output();
  std::set<std::string> withoutLink;
  for (const auto &[object, config] : ownConfigs(retained(kOwnConfigs)))
    withoutLink.insert(object);
  for (const auto &[key, value] : linkCounters.items()) expected.erase("link_" + key);
  EXPECT_EQ(withoutLink, expected);
  EXPECT_EQ(
      Json::parse(retained(std::string(kBase) + "/bridge").begin()->second).count("link"),
      0u);

  // Stopped: the broker connection reads as off.
  const Json broker = ownConfigs(retained(kOwnConfigs))["broker"];
  EXPECT_EQ(terminate(*bridge), 0);
  EXPECT_EQ(retained(std::string(kBase) + "/status").begin()->second,
            broker["payload_off"]);
  close(remote);
}

}  // namespace
