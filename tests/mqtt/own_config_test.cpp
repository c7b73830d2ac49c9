// The bridge's own device, its pure parts: the state's JSON and the
// configs, which never meet an endpoint's. With the broker in
// own_device_net_test.cpp.
#include "own_config.h"

#include <gtest/gtest.h>

#include <set>

using namespace xapmqtt;
using Json = nlohmann::ordered_json;

namespace {

const DiscoveryNames kNames{"xap/Home.1", "Home.1", "homeassistant"};

TEST(OwnState, HoldsTheCountsAndTheLinksCountersOnlyWithTheLink) {
  OwnState state;
  state.sources = 3;
  state.endpoints = 12;
  state.refusedCommands = 2;
  const Json plain = ownStateJson(state);
  EXPECT_EQ(plain["sources"], 3);
  EXPECT_EQ(plain["endpoints"], 12);
  EXPECT_EQ(plain["refused"], (Json{{"sources", 0}, {"endpoints", 0}, {"commands", 2}}));
  EXPECT_TRUE(plain["version"].is_string());
  EXPECT_FALSE(plain.contains("link"));
  state.link = {{"published", 7}};
  EXPECT_EQ(ownStateJson(state)["link"], state.link);
}

TEST(OwnConfigs, OneDeviceWhoseIdsNoEndpointGives) {
  const Json link = {{"published", 1}, {"hop_limit", 0}, {"Bad-Key", 0}};
  const auto configs = ownConfigs(kNames, link);
  std::set<std::string> objects;
  for (const auto &[topic, config] : configs) {
    SCOPED_TRACE(topic);
    // Under a node id of their own: no endpoint config topic, and no
    // endpoint id after the bridge's in a unique id.
    const std::string node = "/home_2E1_bridge/";
    ASSERT_NE(topic.find(node), std::string::npos);
    const std::string object =
        topic.substr(topic.find(node) + node.size(),
                     topic.rfind('/') - topic.find(node) - node.size());
    objects.insert(object);
    EXPECT_EQ(config["unique_id"], "xap-mqtt_home_2E1_bridge_" + object);
    EXPECT_EQ(config["device"]["identifiers"], Json::array({"xap-mqtt_home_2E1"}));
    EXPECT_EQ(config["entity_category"], "diagnostic");
    const std::string entity = config["default_entity_id"];
    EXPECT_EQ(entity.substr(entity.find('.')), ".xap_mqtt_home_1_" + object);
  }
  EXPECT_EQ(objects, (std::set<std::string>{"broker", "sources", "endpoints", "dropped",
                                            "refused_sources", "refused_endpoints",
                                            "refused_commands", "link_published",
                                            "link_hop_limit"}));
  EXPECT_EQ(configs.back().second["value_template"], "{{ value_json.link.hop_limit }}");
  EXPECT_EQ(configs.back().second["name"], "Link hop limit");
  EXPECT_EQ(ownConfigs(kNames, nullptr).size(), 7u);
}

}  // namespace
