// Home Assistant discovery with a real broker: the configs that BSC
// messages yield, commands from a config's command topic to the lamp,
// availability, and configs published again when Home Assistant restarts.
#include "discovery.h"
#include "mqtt_fixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <sstream>
#include <cstring>
#include <set>
#include <thread>

using namespace xapmqtttest;
using Json = nlohmann::json;

namespace {

// What a config's state topic says: it names the endpoint.
std::string stateTopic(const std::string &source) {
  // A fragment of the config's raw JSON, so it relies on the JSON having no space after the colon.
  // The "/bsc" and the closing quote end the address, so one address does not match a longer one
  // that begins with it.
  return "\"state_topic\":\"" + std::string(kBase) + "/src/" + source + "/bsc\"";
}

// Each row is one BSC message and the single config it must yield. An input gives a sensor or
// binary sensor without commands, an output a switch, light or text with them, depending on
// whether a state, a level or a text is reported. The loop then finds each row's config by its
// state topic and checks it field by field.
TEST_F(BridgeNet, BscMessagesYieldDiscoveryConfigs) {
  startBroker();
  startHub();
  startBridge();
  auto sub = subscribe(kEndpointConfigs);
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);

  struct Row {
    std::string cls, source, block;
    const char *component;
    bool command;  // the component takes commands
  } rows[] = {
      {"xAPBSC.info", "acme.relays.board:rf.4", "output.state\n{\nstate=off\n}\n", "switch", true},
      {"xapbsc.event", "acme.relays.board:rf.5", "output.state\n{\nstate=on\n}\n", "switch", true},
      {"xAPBSC.event", "acme.dimmer.hall:ch.1", "output.state\n{\nstate=on\nlevel=3/16\n}\n", "light", true},
      {"xAPBSC.info", "acme.switch.door:contact", "input.state\n{\nstate=on\n}\n", "binary_sensor", false},
      {"xAPBSC.event", "acme.power.meter:ch1.0", "input.state\n{\nlevel=576\n}\n", "sensor", false},
      {"XAPBSC.INFO", "ACME.Weather.Roof:Outside.Temp", "input.state\n{\ntext=Hello World: 3\n}\n", "sensor", false},
      {"xAPBSC.info", "acme.display.lcd:line.1", "output.state\n{\ntext=Hi\n}\n", "text", true},
      {"xAPBSC.info", "ACME.Lighting.apartment:Outside.Floodlights", "output.state\n{\nstate=ON\n}\n", "switch", true},
      {"xAPBSC.info", "acme.lamp.plain", "output.state\n{\nstate=on\n}\n", "switch", true},
  };
  // The two ids in the topic may hold only letters, digits, _ and -, so the dots and colons of an
  // address must arrive escaped.
  const std::regex topicPattern(
      "homeassistant/(binary_sensor|sensor|switch|light|text)/[A-Za-z0-9_-]+/[A-Za-z0-9_-]+/config");
  // Lower-case words joined by single underscores: a doubled or trailing underscore does not
  // match.
  const std::regex entityPattern("[a-z_]+\\.xap_[a-z0-9]+(_[a-z0-9]+)*");
  std::set<std::string> uniqueIds, topics, entities;
  std::map<std::string, Json> devices;  // device address: identifiers
  for (const Row &row : rows) {
    ASSERT_TRUE(sendTo(remote, xapMessage(row.cls, row.source, row.block), kBroadcast, XAP_PORT));
    // Waiting after each send ties a missing config to its row.
    ASSERT_TRUE(sub->waitFor(stateTopic(row.source))) << row.source << sub->output();
  }
  // Gives surplus configs time to arrive, so that the count below would catch a second one for a
  // row.
  sub->drain(300);
  const auto configs = lines(*sub, "homeassistant/");
  ASSERT_EQ(configs.size(), std::size(rows)) << sub->output();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.source);
    Json config;
    std::string topic;
    for (const auto &[t, payload] : configs) {
      // Parsing without exceptions turns a payload that is not JSON into a value that is no
      // object, which the next condition skips.
      Json j = Json::parse(payload, nullptr, false);
      if (j.is_object() && j.value("state_topic", "") == std::string(kBase) + "/src/" + row.source + "/bsc") {
        config = j;
        topic = t;
      }
    }
    ASSERT_TRUE(config.is_object());
    EXPECT_TRUE(std::regex_match(topic, topicPattern)) << topic;
    // 14 is the length of "homeassistant/". The slash after the component keeps a longer name with
    // the same beginning from matching.
    EXPECT_EQ(topic.substr(14, std::strlen(row.component) + 1), std::string(row.component) + "/");
    EXPECT_TRUE(topics.insert(topic).second) << topic;
    ASSERT_TRUE(config["unique_id"].is_string());
    EXPECT_TRUE(uniqueIds.insert(config["unique_id"].get<std::string>()).second);
    // Home Assistant shows "DEVICE NAME": the sub-address, or the device's
    // name alone for an address without one.
    const size_t colon = row.source.find(':');
    // "acme.relays.board:rf.4" is named "rf.4", while "acme.lamp.plain" has no colon and gets a
    // null name.
    EXPECT_EQ(config["name"], colon == std::string::npos ? Json(nullptr)
                                                         : Json(row.source.substr(colon + 1)));
    EXPECT_FALSE(config.contains("object_id"));
    // The entity id: the component and a lower-case slug of the address,
    // one for each endpoint.
    ASSERT_TRUE(config["default_entity_id"].is_string());
    const std::string entity = config["default_entity_id"];
    EXPECT_TRUE(std::regex_match(entity, entityPattern)) << entity;
    EXPECT_EQ(entity.substr(0, std::strlen(row.component) + 1),
              std::string(row.component) + ".");
    EXPECT_TRUE(entities.insert(entity).second) << entity;
    EXPECT_EQ(config["origin"]["name"], "xap-mqtt");
    EXPECT_TRUE(config["origin"]["sw_version"].is_string());
    const std::string level = config["state_topic"].get<std::string>();
    EXPECT_EQ(level.rfind(std::string(kBase) + "/src/", 0), 0u) << level;
    EXPECT_EQ(config.contains("command_topic"), row.command);
    if (row.command) {
      // Cuts the four characters of "/bsc" from the state topic, so commands go to "/set" beside
      // it under the same address.
      EXPECT_EQ(config["command_topic"], level.substr(0, level.size() - 4) + "/set");
    }
    const std::string device = row.source.substr(0, row.source.find(':'));
    // The first entry is the bridge's own status and the second the device's. With the mode "all"
    // an entity is available only while both are, so a stopped bridge or a stopped device is
    // enough to make it unavailable.
    ASSERT_EQ(config["availability"].size(), 2u);
    EXPECT_EQ(config["availability"][0]["topic"], std::string(kBase) + "/status");
    EXPECT_EQ(config["availability"][1]["topic"],
              std::string(kBase) + "/src/" + device + "/status");
    EXPECT_EQ(config["availability_mode"], "all");
    ASSERT_TRUE(config["device"]["identifiers"].is_array());
    ASSERT_FALSE(config["device"]["identifiers"].empty());
    EXPECT_EQ(config["device"]["name"], device);
    // acme.relays.board has the endpoints rf.4 and rf.5; equal identifiers let Home Assistant
    // group both under one device.
    if (devices.count(device) != 0) {  // one device, two entities
      EXPECT_EQ(devices[device], config["device"]["identifiers"]);
    }
    devices[device] = config["device"]["identifiers"];
    if (std::string(row.component) == "light") {
      // Brightness shares the command topic of the state, and its scale of 100 matches the 0 to
      // 100 that the state topic carries.
      EXPECT_EQ(config["brightness_command_topic"], config["command_topic"]);
      EXPECT_EQ(config["brightness_scale"], 100);
    }
  }
  // Nine rows make eight devices, since two of them share the relay board.
  EXPECT_EQ(devices.size(), std::size(rows) - 1);
  EXPECT_EQ(entities.count("sensor.xap_acme_weather_roof_outside_temp"), 1u);
  // The state topic of the dimmer: the level as a brightness of 0 to 100.
  auto state = subscribe(std::string(kBase) + "/src/acme.dimmer.hall:ch.1/bsc");
  // 3/16 is 18.75%, rounded to 19. The subscription starts after the event was handled, so the
  // message comes from the broker's retained copy.
  EXPECT_TRUE(waitLine(*state, std::string(kBase) + "/src/acme.dimmer.hall:ch.1/bsc",
                       R"({"state":"on","level":"3/16","brightness":19})"))
      << state->output();
  close(remote);
}

TEST_F(BridgeNet, LampAppearsIsCommandedAndBecomesUnavailableWithItsConfigKept) {
  startBroker();
  startHub();
  auto sub = subscribe(kEndpointConfigs);
  auto status = subscribe(std::string(kBase) + "/src/#");
  const std::string ini = file("lamp.ini", "[lamp]\nuid=0b07\n[xap]\ninstance=hall\n");
  auto lamp = std::make_unique<Process>(
      std::vector<std::string>{builtProgram("xap-example-lamp"), "-i", kInterface, ini});
  ASSERT_TRUE(lamp->waitFor("acme.lamp.hall.desk UID FF0b0700 ready\n"));
  // The lamp has to be connected to the hub before the bridge starts, because the bridge's query
  // at its start reaches the lamp through the hub.
  ASSERT_TRUE(hub->waitFor("Connected port 3640"));
  // The bridge's first start, with the lamp running and nothing changed:
  // the lamp answers the bridge's query with a light that has its
  // brightness and a switch.
  startBridge();
  ASSERT_TRUE(sub->waitFor(stateTopic("acme.lamp.hall.desk:light"))) << sub->output();
  ASSERT_TRUE(sub->waitFor(stateTopic("acme.lamp.hall.desk:switch"))) << sub->output();
  sub->drain(200);
  const auto lights = lines(*sub, "homeassistant/light/");
  const auto switches = lines(*sub, "homeassistant/switch/");
  ASSERT_EQ(lights.size(), 1u) << sub->output();
  ASSERT_EQ(switches.size(), 1u) << sub->output();
  // Counts the configs of every component, so an extra entity of another kind would show up here.
  EXPECT_EQ(lines(*sub, "homeassistant/").size(), 2u) << sub->output();
  const Json light = Json::parse(lights.begin()->second);
  const Json wallSwitch = Json::parse(switches.begin()->second);
  EXPECT_EQ(light["name"], "light");
  EXPECT_EQ(wallSwitch["name"], "switch");
  EXPECT_EQ(light["device"], wallSwitch["device"]);
  // The level is reported while the light is off too, so the brightness of 100 stands beside the
  // state "off".
  EXPECT_TRUE(waitLine(*status, light["state_topic"],
                       R"({"state":"off","level":"100/100","brightness":100})"))
      << status->output();
  EXPECT_TRUE(waitLine(*status, wallSwitch["state_topic"], R"({"state":"off"})"))
      << status->output();

  // Home Assistant dims the light as its config says, and switches the
  // switch with its payload.
  std::string dim = light["brightness_command_template"];
  // Does what Home Assistant does with the template: puts the chosen brightness in place of the
  // placeholder. If the template lacked it, find would return npos and replace would throw,
  // failing the test.
  dim.replace(dim.find("{{ value }}"), std::strlen("{{ value }}"), "40");
  ASSERT_EQ(publish(light["brightness_command_topic"], dim), 0);
  EXPECT_TRUE(lamp->waitFor("light: on at 40%\n")) << lamp->output();
  // The lamp was off, so the one brightness command both switched it on and dimmed it. On the
  // scale of 100, a brightness of 40 comes back as the level 40/100.
  EXPECT_TRUE(waitLine(*status, light["state_topic"],
                       R"({"state":"on","level":"40/100","brightness":40})"))
      << status->output();
  ASSERT_EQ(publish(wallSwitch["command_topic"], wallSwitch["payload_on"]), 0);
  EXPECT_TRUE(lamp->waitFor("switch: on\n")) << lamp->output();
  EXPECT_TRUE(waitLine(*status, wallSwitch["state_topic"], R"({"state":"on"})"))
      << status->output();
  const std::string configTopic = lights.begin()->first;

  // Stopped: unavailable, config kept.
  EXPECT_EQ(terminate(*lamp), 0);
  // Entry 1 is the status of the lamp's device; the bridge's own status in entry 0 is not what
  // changes here.
  EXPECT_TRUE(waitLine(*status, light["availability"][1]["topic"], "offline"))
      << status->output();
  // A subscriber that joins after the lamp has stopped can get the config only from the broker's
  // retained copy, which shows that it was kept.
  auto late = subscribe(configTopic);
  EXPECT_TRUE(late->waitFor("\n" + configTopic + " {")) << late->output();
  sub->drain(200);
  // This subscription has listened since before the lamp started, so a second message on the topic
  // would be counted. An empty one would remove the entity from Home Assistant.
  EXPECT_EQ(lines(*sub, configTopic).size(), 1u) << "no empty config published";

  // Home Assistant restarts: every config comes again.
  ASSERT_EQ(publish("homeassistant/status", "online"), 0);
  EXPECT_TRUE(late->waitFor(configTopic + " {", 5000));
  // Counts messages instead of searching for text, because the first config is still in the output
  // and would match at once. Ends early when the second has come, or after 50 tries.
  for (int i = 0; i < 50 && lines(*sub, configTopic).size() < 2; ++i) sub->drain(100);
  EXPECT_EQ(lines(*sub, configTopic).size(), 2u) << sub->output();
}

TEST_F(BridgeNet, DiscoveryPrefixIsSettableAndDiscoveryCanBeOff) {
  startBroker();
  startHub();
  startBridge({"--discovery-prefix", "ha/test"});
  auto sub = subscribe("#");
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.info", "acme.a.b:c", "input.state\n{\nstate=on\n}\n"),
                     kBroadcast, XAP_PORT));
  // The object id writes each escaped character as _ and its hex code: "acme.a.b:c" has 2E for the
  // dots and 3A for the colon. A prefix of two levels goes into the topic as it is.
  EXPECT_TRUE(sub->waitFor("\nha/test/binary_sensor/t/acme_2Ea_2Eb_3Ac/config {"))
      << sub->output();

  // The first bridge must be gone before the next one starts, or it would go on making configs
  // from the same messages.
  bridge.reset();
  startBridge({"--no-discovery", "-n", "quiet"});
  auto quiet = subscribe("#");
  ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.info", "acme.a.b:d", "input.state\n{\nstate=on\n}\n"),
                     kBroadcast, XAP_PORT));
  // Shows that the bridge has handled the message; only after that does the absence of a config
  // mean that discovery is off.
  EXPECT_TRUE(waitLine(*quiet, "xap/quiet/src/acme.a.b:d/bsc", R"({"state":"on"})"));
  quiet->drain(300);
  EXPECT_EQ(quiet->output().find("\nhomeassistant/"), std::string::npos) << quiet->output();
  close(remote);
}

// The components of the retained configs, by the config topic's
// object id.
std::map<std::string, std::string> componentsOf(
    const std::map<std::string, std::string> &configs) {
  std::map<std::string, std::string> found;
  for (const auto &[topic, payload] : configs) {
    // An empty payload is a cleared config, not an entity.
    if (payload.empty()) continue;
    // For "homeassistant/light/t/ID/config" the component lies between the first two slashes and
    // the id between the last two. This needs a discovery prefix of a single level; with "ha/test"
    // the component would read "test".
    const size_t first = topic.find('/') + 1, second = topic.find('/', first);
    const size_t idEnd = topic.rfind('/'), idStart = topic.rfind('/', idEnd - 1) + 1;
    // emplace refuses an id already present, so an endpoint with configs under two components
    // fails here instead of hiding one of them.
    EXPECT_TRUE(found.emplace(topic.substr(idStart, idEnd - idStart),
                              topic.substr(first, second - first))
                    .second)
        << "two configs for " << topic;
  }
  return found;
}

TEST_F(BridgeNet, OneConfigPerEndpointAcrossARestartAndAStateOnlyEvent) {
  startBroker();
  startHub();
  startBridge();
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  auto sub = subscribe(kEndpointConfigs);
  const std::string meter = "acme.meter.one:ch1", dimmer = "acme.dim.one:ch1";
  ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.info", meter, "input.state\n{\nlevel=576\n}\n"),
                     kBroadcast, XAP_PORT));
  ASSERT_TRUE(sendTo(remote,
                     xapMessage("xAPBSC.info", dimmer, "output.state\n{\nstate=on\nlevel=50%\n}\n"),
                     kBroadcast, XAP_PORT));
  ASSERT_TRUE(sub->waitFor(stateTopic(meter))) << sub->output();
  ASSERT_TRUE(sub->waitFor(stateTopic(dimmer))) << sub->output();
  const std::map<std::string, std::string> before = {{"acme_2Emeter_2Eone_3Ach1", "sensor"},
                                                     {"acme_2Edim_2Eone_3Ach1", "light"}};
  EXPECT_EQ(componentsOf(retained(kEndpointConfigs)), before);

  // A new bridge knows both from the broker: their events with a state
  // alone change nothing.
  restartBridge();
  auto states = subscribe(std::string(kBase) + "/src/+/bsc");
  for (const std::string &endpoint : {meter, dimmer}) {
    // An event may carry only a part of what the endpoint has, so a missing level must not turn
    // the meter into a binary sensor or the dimmer into a switch.
    ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.event", endpoint,
                                          (endpoint == meter ? "input" : "output") +
                                              std::string(".state\n{\nstate=on\n}\n")),
                       kBroadcast, XAP_PORT));
    // The retained states from before the restart arrive first, but they contain a level; only the
    // new event gives exactly this payload. Once it is there, the bridge has handled the event and
    // the configs can be compared.
    EXPECT_TRUE(waitLine(*states, std::string(kBase) + "/src/" + endpoint + "/bsc",
                         R"({"state":"on"})"))
        << states->output();
  }
  EXPECT_EQ(componentsOf(retained(kEndpointConfigs)), before);
  EXPECT_EQ(bridge->count("Discovered acme"), 0u) << bridge->output();

  // An .info with a state alone: the dimmer is a switch now, and its
  // light goes in the same step.
  ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.info", dimmer, "output.state\n{\nstate=off\n}\n"),
                     kBroadcast, XAP_PORT));
  EXPECT_TRUE(bridge->waitFor("Discovered acme.dim.one:ch1 as switch")) << bridge->output();
  // "(null)" is how the subscriber prints an empty payload. Without this clear the broker would
  // keep the light's config beside the switch's, and Home Assistant would show both.
  EXPECT_TRUE(sub->waitFor("\nhomeassistant/light/t/acme_2Edim_2Eone_3Ach1/config (null)\n"))
      << sub->output();
  const std::map<std::string, std::string> after = {{"acme_2Emeter_2Eone_3Ach1", "sensor"},
                                                    {"acme_2Edim_2Eone_3Ach1", "switch"}};
  EXPECT_EQ(componentsOf(retained(kEndpointConfigs)), after);
  close(remote);
}

// Entity ids are slugs of the addresses; of endpoints whose addresses
// differ in their separators alone the first keeps the plain one, the
// others get one of their own, and a restarted bridge, reading the
// configs back, gives each the id it had, whichever speaks first.
TEST_F(BridgeNet, EntityIdsAreSlugsOnePerEndpointKeptAcrossARestart) {
  startBroker();
  startHub();
  startBridge();
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  auto sub = subscribe("homeassistant/+/t/+/config");
  const std::string pond = "xap.sensors.vm:pond";
  // Dots, colons and hyphens all become underscores in a slug, so these four distinct addresses
  // all come to "acme_lamp_desk".
  const std::vector<std::string> lamps = {"acme.lamp.desk", "acme.lamp:desk",
                                          "acme:lamp.desk", "acme-lamp.desk"};
  auto info = [&](const std::string &source) {
    const std::string block = source == pond ? "input.state\n{\nlevel=21.5\n}\n"
                                             : "output.state\n{\nstate=off\n}\n";
    ASSERT_TRUE(
        sendTo(remote, xapMessage("xAPBSC.info", source, block), kBroadcast, XAP_PORT));
    // Waiting for the config before the next send fixes the order of discovery. The plain entity
    // id goes to the first lamp, so the checks below depend on it.
    ASSERT_TRUE(sub->waitFor(stateTopic(source))) << sub->output();
  };
  info(pond);
  for (const std::string &lamp : lamps) info(lamp);
  // What the broker holds: each endpoint's entity id, by its config topic.
  auto entities = [this] {
    std::map<std::string, std::string> found;
    for (const auto &[topic, payload] : retained("homeassistant/+/t/+/config")) {
      const Json config = Json::parse(payload, nullptr, false);
      // A payload that is no JSON object is recorded with an empty id, so its topic still counts
      // in the comparisons.
      found[topic] = config.is_object() ? config.value("default_entity_id", "") : "";
    }
    return found;
  };
  const auto before = entities();
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before.at("homeassistant/sensor/t/xap_2Esensors_2Evm_3Apond/config"),
            "sensor.xap_sensors_vm_pond");
  EXPECT_EQ(before.at("homeassistant/switch/t/acme_2Elamp_2Edesk/config"),
            "switch.xap_acme_lamp_desk");
  std::set<std::string> distinct;
  const std::regex suffixed("switch\\.xap_acme_lamp_desk_[0-9a-f]{8}");
  for (const std::string &lamp :
       std::vector<std::string>(lamps.begin() + 1, lamps.end())) {
    // The config topic keeps the lamps apart even where their slugs agree, because its id holds
    // the escaped separators. A missing topic makes at() throw and the test fail.
    const std::string entity =
        before.at("homeassistant/switch/t/" + xapmqtt::discoveryId(lamp) + "/config");
    EXPECT_TRUE(std::regex_match(entity, suffixed)) << lamp << ": " << entity;
    EXPECT_TRUE(distinct.insert(entity).second) << entity;
  }
  // The first lamp again in other letters: the same endpoint, the same id.
  ASSERT_TRUE(sendTo(
      remote,
      xapMessage("xAPBSC.info", "ACME.Lamp.Desk", "output.state\n{\nstate=on\n}\n"),
      kBroadcast, XAP_PORT));
  // The config now names the state topic in the new spelling, which proves that it was published
  // again. The comparison that follows shows that this happened on the same config topic and added
  // no sixth entry.
  EXPECT_TRUE(sub->waitFor(stateTopic("ACME.Lamp.Desk"))) << sub->output();
  EXPECT_EQ(entities(), before);

  restartBridge();
  // In reverse order the lamps with a suffix speak before the one with the plain id. Ids given out
  // by order of arrival would change hands here, while those read back from the broker stay.
  for (auto lamp = lamps.rbegin(); lamp != lamps.rend(); ++lamp)
    ASSERT_TRUE(sendTo(remote,
                       xapMessage("xAPBSC.info", *lamp, "output.state\n{\nstate=on\n}\n"),
                       kBroadcast, XAP_PORT));
  auto states = subscribe(std::string(kBase) + "/src/+/bsc");
  // The lamps last reported "off" under these topics, so "on" shows that the new bridge has
  // handled each message before the ids are compared.
  for (const std::string &lamp : lamps)
    EXPECT_TRUE(waitLine(*states, std::string(kBase) + "/src/" + lamp + "/bsc",
                         R"({"state":"on"})"))
        << states->output();
  EXPECT_EQ(entities(), before);
  close(remote);
}

TEST_F(BridgeNet, TwoConfigsLeftForOneEndpointBecomeOne) {
  startBroker();
  // As an earlier bridge left them: a sensor that a state-only event
  // made a second, binary entity too, in the old form.
  const std::string id = "acme_2Emeter_2Etwo_3Ach1";
  const std::string state = std::string(kBase) + "/src/acme.meter.two:ch1/bsc";
  // Published as retained before the bridge starts, so that the bridge finds both configs when it
  // reads back what the broker holds.
  ASSERT_EQ(publish("homeassistant/sensor/t/" + id + "/config",
                    R"({"name":"acme.meter.two:ch1","object_id":"xap_)" + id +
                        R"(","state_topic":")" + state +
                        R"(","value_template":"{{ value_json.level }}"})",
                    true),
            0);
  ASSERT_EQ(publish("homeassistant/binary_sensor/t/" + id + "/config",
                    R"({"state_topic":")" + state + R"(","value_template":"{{ value_json.state }}"})",
                    true),
            0);
  auto sub = subscribe(kEndpointConfigs);
  startHub();
  startBridge();
  // Two configs with the same object id count as one endpoint, although they stand under different
  // components.
  EXPECT_TRUE(bridge->waitFor(" sources, 1 endpoints known)")) << bridge->output();
  // The clear and the config in its new form follow that line.
  EXPECT_TRUE(sub->waitFor("\nhomeassistant/binary_sensor/t/" + id + "/config (null)\n"))
      << sub->output();
  EXPECT_TRUE(sub->waitFor(R"("default_entity_id":"sensor.xap_acme_meter_two_ch1")"))
      << sub->output();
  const auto configs = retained(kEndpointConfigs);
  // The sensor, whose template reads the level, is the one that stays.
  EXPECT_EQ(componentsOf(configs), (std::map<std::string, std::string>{{id, "sensor"}}));
  const Json config = Json::parse(configs.at("homeassistant/sensor/t/" + id + "/config"));
  EXPECT_EQ(config["default_entity_id"], "sensor.xap_acme_meter_two_ch1");
  EXPECT_FALSE(config.contains("object_id"));
}

TEST_F(BridgeNet, ForgedSourcesAndEndpointsStopAtTheBounds) {
  startBroker();
  startHub();
  startBridge({"--max-sources", "20", "--max-endpoints", "30"});
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  // Bounded: 100 forged sources, each with an endpoint of its own.
  for (int i = 0; i < 100; ++i) {
    const std::string source = "acme.forged.n" + std::to_string(i);
    ASSERT_TRUE(sendTo(remote, aliveBeat(source, 60), kBroadcast, XAP_PORT));
    ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.info", source + ":e",
                                          "input.state\n{\nstate=on\n}\n"),
                       kBroadcast, XAP_PORT));
    // A pause after every tenth source, or twenty datagrams, lets the receivers keep up; UDP drops
    // what does not fit their buffers.
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(bridge->waitFor("Not tracked beyond the bounds: ")) << bridge->output();
  hub->drain(500);  // its log of every datagram must not fill its pipe
  auto refused = subscribe(std::string(kBase) + "/refused");
  EXPECT_TRUE(refused->waitFor(R"({"sources":)")) << refused->output();
  // The hub's heartbeat and the bridge's own count among the sources.
  EXPECT_EQ(retained(std::string(kBase) + "/src/+/status").size(), 20u);
  // Endpoints have a bound of their own. Each forged endpoint has a different source and at most
  // 20 sources are tracked, so at least ten of these 30 belong to sources that are not.
  EXPECT_EQ(retained(std::string(kBase) + "/src/+/bsc").size(), 30u);
  EXPECT_EQ(retained(kEndpointConfigs).size(), 30u);
  EXPECT_EQ(bridge->count("Not tracked beyond the bounds"), 1u) << "once a minute";

  // A restarted bridge knows what it tracked, and tracks no more; the
  // bounds from its settings file this time.
  restartBridge({"-c", file("bounds.ini", "[xap-mqtt]\nmax_sources=20\nmax_endpoints=30\n")});
  EXPECT_TRUE(bridge->waitFor("Connected to broker localhost:1883 (20 sources, 30 endpoints known)"))
      << bridge->output();
  // This topic has no "/bsc" and its message is not kept, so the subscription must be in place
  // before the send.
  auto stream = subscribe(std::string(kBase) + "/src/acme.forged.late:e");
  ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.info", "acme.forged.late:e",
                                        "input.state\n{\nstate=on\n}\n"),
                     kBroadcast, XAP_PORT));
  // Its messages still go out; nothing of it is kept.
  EXPECT_TRUE(stream->waitFor("\n" + std::string(kBase) + "/src/acme.forged.late:e {"))
      << stream->output();
  EXPECT_TRUE(bridge->waitFor("Not tracked beyond the bounds: ")) << bridge->output();
  // The late endpoint would have been the 31st; the count stays at the bound, and the known ones
  // are not pushed out to make room.
  EXPECT_EQ(retained(kEndpointConfigs).size(), 30u);
  close(remote);
}

}  // namespace
