// BSC infos and events in the published forms, from devices on another
// host, through the hub and the bridge to a real broker, and read as Home
// Assistant reads them: each entity's config, and its state topic's
// messages in turn through the config's templates and payloads.
#include "home_assistant.h"
#include "mqtt_fixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

using namespace xapmqtttest;
using Json = nlohmann::json;

namespace {

TEST_F(BridgeNet, PublishedFormsFromAnotherHostReadAsHomeAssistantReadsThem) {
  startBroker();
  startHub();
  startBridge();
  auto configs = subscribe(kEndpointConfigs);
  auto states = subscribe(std::string(kBase) + "/src/+/bsc");
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);

  struct Row {
    const char *source;
    std::vector<std::pair<const char *, const char *>> messages;  // class, body
    const char *component;
    const char *state;       // what Home Assistant shows after the last one
    const char *brightness;  // a light's, of 0 to 255
  } rows[] = {
      {"acme.relays.board:rf.1",
       {{"xAPBSC.info", "output.state\n{\nID=01\nState=ON\n}\n"}},
       "switch",
       "on",
       ""},
      {"acme.relays.board:rf.2",
       {{"xAPBSC.info", "output.state.1\n{\nID=02\nState=OFF\n}\n"}},
       "switch",
       "off",
       ""},
      // Unknown after known: unknown, never the last state.
      {"acme.relays.board:rf.3",
       {{"xAPBSC.info", "Output.State.1\n{\nid=03\nState=On\n}\n"},
        {"XAPBSC.EVENT", "OUTPUT.STATE.1\n{\nID=03\nSTATE=?\n}\n"}},
       "switch",
       "unknown",
       ""},
      {"acme.door.front:contact",
       {{"xAPBSC.info", "input.state.1\n{\nstate=on\n}\n"},
        {"xAPBSC.event", "input.state\n{\nstate=off\n}\n"},
        {"xAPBSC.event", "input.state\n{\nstate=off\n}\n"}},
       "binary_sensor",
       "off",
       ""},
      {"acme.door.back:contact",
       {{"xAPBSC.info", "input.state\n{\nState=ON\n}\n"},
        {"xAPBSC.event", "input.state\n{\nState=?\n}\n"}},
       "binary_sensor",
       "unknown",
       ""},
      {"acme.dimmer.hall:ch.1",
       {{"xAPBSC.info", "output.state\n{\nState=ON\nLevel=100/255\n}\n"},
        {"xAPBSC.event", "output.state.1\n{\nState=?\nLevel=?/255\n}\n"}},
       "light",
       "unknown",
       "99"},
      // Two blocks of one info make one endpoint.
      {"acme.dimmer.hall:ch.2",
       {{"xAPBSC.info",
         "output.state.1\n{\nstate=on\n}\noutput.state.2\n{\nlevel=40%\n}\n"}},
       "light",
       "on",
       "102"},
      {"acme.dimmer.hall:ch.3",
       {{"xAPBSC.info", "output.state\n{\nState=OFF\nLevel=3/16\n}\n"},
        {"xAPBSC.event", "output.state\n{\nState=ON\nLevel=4/16\n}\n"}},
       "light",
       "on",
       "64"},
      {"acme.display.lcd:line.1",
       {{"xAPBSC.info", "output.state\n{\nState=ON\nText=Hello World: 3\n}\n"}},
       "text",
       "Hello World: 3",
       ""},
      {"acme.display.lcd:line.2",
       {{"xAPBSC.info", "Output.State.1\n{\nDisplayText=Hi\n}\n"}},
       "text",
       "Hi",
       ""},
      {"acme.weather.roof:wind",
       {{"xAPBSC.info", "input.state\n{\nState=ON\nText=north-east\n}\n"}},
       "sensor",
       "north-east",
       ""},
      {"acme.power.meter:ch1.0",
       {{"xAPBSC.event", "input.state\n{\nlevel=576\n}\n"}},
       "sensor",
       "576",
       ""},
      // A measured value as this project's devices send it now, and as
      // older ones did.
      {"acme.probe.attic:temp",
       {{"xAPBSC.info",
         "input.state\n{\nState=ON\nText=21.5\nUnit=C\nKind=temperature\n}\n"},
        {"xAPBSC.event",
         "input.state\n{\nState=ON\nText=-0.25\nUnit=C\nKind=temperature\n}\n"}},
       "sensor",
       "-0.25",
       ""},
      {"acme.probe.loft:temp",
       {{"xAPBSC.info",
         "input.state\n{\nState=ON\nText=21.5\nUnit=C\nKind=temperature\n}\n"},
        {"xAPBSC.event",
         "input.state\n{\nState=?\nText=?\nUnit=C\nKind=temperature\n}\n"}},
       "sensor",
       "unknown",
       ""},
      // Measured without a unit: a level before, a text now, a level still.
      {"acme.probe.old:raw",
       {{"xAPBSC.info", "input.state\n{\nLevel=21.5\n}\n"},
        {"xAPBSC.info", "input.state\n{\nState=ON\nText=22.25\n}\n"}},
       "sensor",
       "22.25",
       ""},
      {"acme.probe.cellar:temp",
       {{"xAPBSC.event", "input.state\n{\nLevel=12.25\nUnit=C\nKind=temperature\n}\n"}},
       "sensor",
       "12.25",
       ""},
  };
  // The first message of every endpoint, then the second of each, ...
  for (size_t turn = 0; turn < 3; ++turn) {
    for (const Row &row : rows) {
      if (turn >= row.messages.size()) continue;
      const auto &[cls, body] = row.messages[turn];
      ASSERT_TRUE(
          sendTo(remote, xapMessage(cls, row.source, body), kBroadcast, XAP_PORT));
    }
  }
  const std::string marker = "acme.marker.lan:done";
  ASSERT_TRUE(sendTo(remote,
                     xapMessage("xAPBSC.info", marker, "input.state\n{\nstate=off\n}\n"),
                     kBroadcast, XAP_PORT));
  ASSERT_TRUE(waitLine(*states, std::string(kBase) + "/src/" + marker + "/bsc",
                       R"({"state":"off"})"))
      << states->output();
  configs->drain(300);

  const auto kept = retained(std::string(kBase) + "/src/+/bsc");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.source);
    const std::string stateTopic = std::string(kBase) + "/src/" + row.source + "/bsc";
    Json config;
    std::string component;
    for (const auto &[topic, payload] : lines(*configs, "homeassistant/")) {
      const Json j = Json::parse(payload, nullptr, false);
      if (!j.is_object() || j.value("state_topic", "") != stateTopic) continue;
      EXPECT_TRUE(config.is_null()) << "a second config: " << topic;
      config = j;
      component = topic.substr(14, topic.find('/', 14) - 14);
    }
    ASSERT_TRUE(config.is_object()) << configs->output();
    EXPECT_EQ(component, row.component);
    // Each state as it came, read in turn, the last one the broker's.
    hatest::Entity entity;
    std::string last;
    for (const auto &[topic, payload] : lines(*states, stateTopic + " ")) {
      hatest::read(component, config, payload, &entity);
      EXPECT_EQ(entity.complaint, "") << payload;
      last = payload;
    }
    EXPECT_EQ(entity.state, row.state) << states->output();
    EXPECT_EQ(entity.brightness, row.brightness) << states->output();
    EXPECT_EQ(kept.count(stateTopic) != 0 ? kept.at(stateTopic) : "", last);
    if (std::string(row.source).find(":raw") != std::string::npos) {
      EXPECT_EQ(last, R"({"level":"22.25"})");
      EXPECT_EQ(config["value_template"], "{{ value_json.level }}");
    }
    if (std::string(row.source).find(":temp") != std::string::npos) {
      EXPECT_EQ(config["unit_of_measurement"], "\u00B0C");
      EXPECT_EQ(config["device_class"], "temperature");
      EXPECT_EQ(config["state_class"], "measurement");
    }
  }
  EXPECT_EQ(bridge->count("[err]"), 0u) << bridge->output();
  close(remote);
}

}  // namespace
