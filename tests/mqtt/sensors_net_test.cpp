// xap-sensors and the example lamp through the hub and the bridge to a
// real broker: the sensors are Home Assistant temperature sensors and the
// lamp a light and a switch from the bridge's first start on, as Home
// Assistant reads them; a change in the tree reaches the broker, and a
// probe that is unplugged becomes unknown; a whole board's values are
// each the entity of its kind, with its class, unit, state class and
// category.
#include "discovery.h"
#include "home_assistant.h"
#include "mqtt_fixture.h"
#include "sensors/sensor_tree.h"

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace xapmqtttest;
using xapsensorstest::SensorTree;
using Json = nlohmann::json;

namespace {

constexpr const char *kProbe = "28-0000075a1b2c";

// The device's source address from its start-up line "SOURCE UID UID ...".
std::string sourceOf(const Process &sensors) {
  const std::string &out = sensors.output();
  const size_t end = out.find(" UID FFE40100");
  const size_t start = out.rfind("] ", end);
  if (end == std::string::npos || start == std::string::npos) return "";
  return out.substr(start + 2, end - start - 2);
}

TEST_F(BridgeNet, SensorsAndTheLampAppearInHomeAssistantFromTheBridgesFirstStart) {
  SensorTree tree;
  tree.zone(0, "cpu-thermal", "41500\n");
  tree.probe(kProbe, SensorTree::slave("21125"));
  startBroker();
  startHub();
  Process sensors({builtProgram("xap-sensors"), "-i", kInterface, "-u", "FFE40100", "-d",
                   "6", "--root", tree.root(), "--interval", "1"});
  ASSERT_TRUE(sensors.waitFor("Sensor 28-0000075a1b2c (ID ")) << sensors.output();
  ASSERT_TRUE(hub->waitFor("Connected port 3640")) << hub->output();
  const std::string device = sourceOf(sensors);
  ASSERT_FALSE(device.empty()) << sensors.output();

  // The example lamp beside them, a device of the same library.
  const std::string ini = file("lamp.ini", "[lamp]\nuid=0b07\n[xap]\ninstance=hall\n");
  Process lamp({builtProgram("xap-example-lamp"), "-i", kInterface, ini});
  ASSERT_TRUE(lamp.waitFor("acme.lamp.hall.desk UID FF0b0700 ready\n")) << lamp.output();
  for (int i = 0; i < 50 && hub->count("Connected port ") < 2; ++i) hub->drain(100);
  ASSERT_EQ(hub->count("Connected port "), 2u) << hub->output();

  // Nothing changes from here until the configs are there: the bridge
  // learns of the endpoints by asking.
  auto sub = subscribe(kEndpointConfigs);
  startBridge();
  const std::string base = std::string(kBase) + "/src/" + device;
  const std::string lampBase = std::string(kBase) + "/src/acme.lamp.hall.desk";
  // Component, address: each entity the three make.
  const std::map<std::string, std::string> entities = {
      {"cpu-thermal", "sensor"},
      {kProbe, "sensor"},
      {"acme.lamp.hall.desk:light", "light"},
      {"acme.lamp.hall.desk:switch", "switch"}};
  std::map<std::string, Json> configs;
  for (int i = 0; i < 100 && configs.size() < entities.size(); ++i) {
    sub->drain(100);
    for (const auto &[name, component] : entities) {
      const std::string address =
          name.find(':') == std::string::npos ? device + ":" + name : name;
      const std::string topic = "homeassistant/" + component + "/t/" +
                                xapmqtt::discoveryId(address) + "/config";
      const size_t at = sub->output().find(topic + " {");
      if (at == std::string::npos) continue;
      const size_t start = at + topic.size() + 1;
      configs[name] = Json::parse(
          sub->output().substr(start, sub->output().find('\n', start) - start));
    }
  }
  ASSERT_EQ(configs.size(), entities.size()) << sub->output() << bridge->output();
  for (const char *name : {"cpu-thermal", kProbe}) {
    SCOPED_TRACE(name);
    const Json &config = configs[name];
    EXPECT_EQ(config["name"], name);
    EXPECT_EQ(config["device_class"], "temperature");
    EXPECT_EQ(config["unit_of_measurement"], "\u00B0C");
    EXPECT_EQ(config["state_class"], "measurement");
    EXPECT_EQ(config["state_topic"], base + ":" + name + "/bsc");
    EXPECT_EQ(config["value_template"], "{{ value_json.level }}");
    EXPECT_EQ(config["device"]["name"], device);
  }
  // The values as they are, retained for Home Assistant to read, and as
  // it reads them with each config.
  const auto states = retained(std::string(kBase) + "/src/+/bsc");
  EXPECT_EQ(Json::parse(states.at(base + ":cpu-thermal/bsc"))["level"], "41.5");
  EXPECT_EQ(Json::parse(states.at(base + ":" + kProbe + "/bsc"))["level"], "21.125");
  const std::map<std::string, std::pair<std::string, std::string>> shown = {
      {"cpu-thermal", {"41.5", ""}},
      {kProbe, {"21.125", ""}},
      {"acme.lamp.hall.desk:light", {"off", "255"}},
      {"acme.lamp.hall.desk:switch", {"off", ""}}};
  for (const auto &[name, expected] : shown) {
    SCOPED_TRACE(name);
    hatest::Entity entity;
    const std::string stateTopic = configs[name]["state_topic"];
    ASSERT_EQ(states.count(stateTopic), 1u) << stateTopic;
    hatest::read(entities.at(name), configs[name], states.at(stateTopic), &entity);
    EXPECT_EQ(entity.complaint, "");
    EXPECT_EQ(entity.state, expected.first);
    EXPECT_EQ(entity.brightness, expected.second);
  }
  EXPECT_EQ(configs["acme.lamp.hall.desk:light"]["state_topic"], lampBase + ":light/bsc");

  // A change beyond the threshold, then the probe unplugged: unknown,
  // never its last value.
  auto values = subscribe(std::string(kBase) + "/src/+/bsc");
  tree.file("sys/devices/virtual/thermal/thermal_zone0/temp", "45250\n");
  EXPECT_TRUE(waitLine(*values, base + ":cpu-thermal/bsc", R"({"level":"45.25"})"))
      << values->output();
  tree.unplug(kProbe);
  EXPECT_TRUE(
      waitLine(*values, base + ":" + kProbe + "/bsc", R"({"state":null,"level":null})"))
      << values->output() << sensors.output();
  hatest::Entity probe;
  probe.state = "21.125";
  hatest::read("sensor", configs[kProbe], R"({"state":null,"level":null})", &probe);
  EXPECT_EQ(probe.state, "unknown");
  // Logged once, not at every read while it is gone: a read after the
  // one that found it gone has been made once the next change is out.
  tree.file("sys/devices/virtual/thermal/thermal_zone0/temp", "40000\n");
  EXPECT_TRUE(waitLine(*values, base + ":cpu-thermal/bsc", R"({"level":"40"})"))
      << values->output();
  sensors.drain();
  EXPECT_EQ(sensors.count("Sensor 28-0000075a1b2c: gone (sys/bus/w1/devices/"
                          "28-0000075a1b2c/w1_slave), its value is unknown"),
            1u)
      << sensors.output();
  EXPECT_EQ(sensors.count("[wrn]"), 1u) << sensors.output();

  // A probe plugged in later is one more temperature sensor.
  const std::string later = "28-00000abcdef0";
  tree.probe(later, SensorTree::slave("19000"));
  EXPECT_TRUE(waitLine(*values, base + ":" + later + "/bsc", R"({"level":"19"})"))
      << values->output() << sensors.output();
  const std::string laterConfig =
      "homeassistant/sensor/t/" + xapmqtt::discoveryId(device + ":" + later) + "/config";
  EXPECT_TRUE(sub->waitFor("\n" + laterConfig + " {")) << sub->output();
  EXPECT_EQ(Json::parse(retained(laterConfig).at(laterConfig))["device_class"],
            "temperature");

  // A restarted bridge publishes its configs again from what it reads
  // back, before any info: with the unit and the class they had.
  const std::string configTopic = "homeassistant/sensor/t/" +
                                  xapmqtt::discoveryId(device + ":cpu-thermal") +
                                  "/config";
  auto again = subscribe(configTopic);
  restartBridge();
  // The retained copy, then the one from the read-back (an info that
  // says the same publishes none).
  for (int i = 0; i < 100 && again->count("\n" + configTopic + " ") < 2; ++i)
    again->drain(100);
  ASSERT_GE(again->count("\n" + configTopic + " "), 2u) << again->output();
  EXPECT_EQ(again->count("\"unit_of_measurement\":\"\u00B0C\""),
            again->count("\n" + configTopic + " "))
      << again->output();
  EXPECT_EQ(terminate(sensors), 0);
  EXPECT_EQ(terminate(lamp), 0);
}

// The retained configs of device a subscriber has seen, by the
// endpoint's sub-address (the config's name).
std::map<std::string, Json> configsSeen(const Process &sub, const std::string &device) {
  std::map<std::string, Json> configs;
  std::istringstream in(sub.output());
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || !line.starts_with("homeassistant/")) continue;
    Json config = Json::parse(line.substr(space + 1), nullptr, false);
    if (!config.is_object() || !config["name"].is_string() ||
        config["device"].value("name", "") != device)
      continue;
    config["component"] = line.substr(14, line.find('/', 14) - 14);
    configs[config["name"].get<std::string>()] = config;
  }
  return configs;
}

TEST_F(BridgeNet, ABoardsWholeStateReachesHomeAssistantWithItsClassesAndUnits) {
  SensorTree tree;
  xapsensorstest::raspberryPi4(tree);
  startBroker();
  startHub();
  std::vector<std::string> argv{builtProgram("xap-sensors"),
                                "-i",
                                kInterface,
                                "-u",
                                "FFE40100",
                                "-d",
                                "5",
                                "--root",
                                tree.root(),
                                "--interval",
                                "1",
                                "--set",
                                "wifi.enabled=no"};
  for (const char *group : {"cpu", "load", "clock", "memory", "disk", "network", "uptime",
                            "fan", "power", "environment"})
    argv.insert(argv.end(), {"--set", std::string(group) + ".interval=1"});
  Process sensors(argv);
  ASSERT_TRUE(sensors.waitFor("Sensor bme280.pressure (ID ")) << sensors.output();
  ASSERT_TRUE(hub->waitFor("Connected port 3640")) << hub->output();
  const std::string device = sourceOf(sensors);
  ASSERT_FALSE(device.empty()) << sensors.output();

  const struct Row {
    const char *name, *component, *deviceClass, *unit, *stateClass, *category;
    int precision;  // -1: none
  } rows[] = {
      {"cpu-thermal", "sensor", "temperature", "\u00B0C", "measurement", nullptr, 1},
      {"bme280.temperature", "sensor", "temperature", "\u00B0C", "measurement", nullptr,
       1},
      {"bme280.humidity", "sensor", "humidity", "%", "measurement", nullptr, 1},
      {"bme280.pressure", "sensor", "pressure", "hPa", "measurement", nullptr, 1},
      {"cpu.use", "sensor", nullptr, "%", "measurement", "diagnostic", 1},
      {"load.15", "sensor", nullptr, nullptr, "measurement", "diagnostic", 2},
      {"cpu.clock", "sensor", "frequency", "MHz", "measurement", "diagnostic", 0},
      {"memory.used", "sensor", nullptr, "%", "measurement", "diagnostic", 1},
      {"memory.available", "sensor", "data_size", "MiB", "measurement", "diagnostic", 0},
      {"swap.used", "sensor", nullptr, "%", "measurement", "diagnostic", 1},
      {"disk.root.used", "sensor", nullptr, "%", "measurement", "diagnostic", 1},
      {"disk.root.free", "sensor", "data_size", "GiB", "measurement", "diagnostic", 1},
      {"net.eth0.rx", "sensor", "data_rate", "kB/s", "measurement", "diagnostic", 1},
      {"boot", "sensor", "timestamp", nullptr, nullptr, "diagnostic", -1},
      {"net.eth0.link", "binary_sensor", "connectivity", nullptr, nullptr, "diagnostic",
       -1},
      {"power.under-voltage", "binary_sensor", "problem", nullptr, nullptr, "diagnostic",
       -1},
      {"power.throttled-since-boot", "binary_sensor", "problem", nullptr, nullptr,
       "diagnostic", -1},
  };
  // Every value's entity from the bridge's first start, the unknown ones
  // (a rate before its second sample) among them.
  auto sub = subscribe(kEndpointConfigs);
  startBridge();
  std::map<std::string, Json> configs;
  for (int i = 0; i < 150 && configs.size() < 25; ++i) {
    sub->drain(100);
    configs = configsSeen(*sub, device);
  }
  EXPECT_EQ(configs.size(), 25u) << sub->output();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(configs.count(row.name), 1u) << sub->output();
    const Json &config = configs[row.name];
    EXPECT_EQ(config["component"], row.component);
    const auto told = [&config](const char *key, const char *expected) {
      if (expected == nullptr)
        EXPECT_FALSE(config.contains(key)) << key << ": " << config.dump();
      else
        EXPECT_EQ(config.value(key, ""), expected) << key;
    };
    told("device_class", row.deviceClass);
    told("unit_of_measurement", row.unit);
    told("state_class", row.stateClass);
    told("entity_category", row.category);
    if (row.precision < 0)
      EXPECT_FALSE(config.contains("suggested_display_precision"));
    else
      EXPECT_EQ(config.value("suggested_display_precision", -1), row.precision);
    EXPECT_EQ(config["device"]["name"], device);
  }
  // Groups the board lacks (fans) or the settings turn off (Wi-Fi) have
  // no entity.
  for (const auto &[name, config] : configs) {
    EXPECT_EQ(name.find("fan"), std::string::npos) << name;
    EXPECT_EQ(name.find("signal"), std::string::npos) << name;
  }

  // Changes in the tree reach the broker: a reading, a power flag, and a
  // sensor that fails, which is unknown rather than its last value.
  const std::string base = std::string(kBase) + "/src/" + device + ":";
  auto values = subscribe(std::string(kBase) + "/src/+/bsc");
  const std::string bme =
      "sys/devices/platform/soc/fe804000.i2c/i2c-1/1-0076/iio:device0/";
  tree.file(bme + "in_temp_input", "23250\n");
  EXPECT_TRUE(waitLine(*values, base + "bme280.temperature/bsc", R"({"level":"23.25"})"))
      << values->output();
  tree.file("sys/devices/platform/soc/soc:firmware/get_throttled", "50005\n");
  EXPECT_TRUE(waitLine(*values, base + "power.under-voltage/bsc", R"({"state":"on"})"))
      << values->output();
  tree.file(bme + "in_humidityrelative_input", "busy\n");
  EXPECT_TRUE(
      waitLine(*values, base + "bme280.humidity/bsc", R"({"state":null,"level":null})"))
      << values->output() << sensors.output();
  EXPECT_EQ(terminate(sensors), 0);
}

}  // namespace
