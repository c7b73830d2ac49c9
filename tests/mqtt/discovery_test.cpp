// Discovery's pure parts: what a BSC status message makes of its endpoint,
// ids of addresses, and the topic and config of each kind. With the broker
// in discovery_net_test.cpp.
#include "discovery.h"

#include "xap/text.h"
#include "xap/xap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace xapmqtt;

namespace {

const DiscoveryNames kNames{"xap/bridge1", "bridge1", "homeassistant"};

bool statusOf(const std::string &text, BscStatus *status, bool levelInput = false) {
  static ParsedMessage msg;  // large
  std::memcpy(msg.raw, text.c_str(), text.size() + 1);
  msg.rawLength = static_cast<int32_t>(text.size());
  parseMsgF(&msg);
  return bscStatus(msg, status, levelInput);
}

TEST(BscStatus, EndpointKindAndStateFromTheMessage) {
  struct Row {
    const char *cls;
    const char *block;
    EndpointKind kind;
    const char *state;
  } rows[] = {
      {"xAPBSC.info", "output.state\n{\nstate=OFF\n}\n", EndpointKind::Switch,
       R"({"state":"off"})"},
      {"XAPBSC.EVENT", "input.state\n{\nstate=on\n}\n", EndpointKind::BinarySensor,
       R"({"state":"on"})"},
      {"xAPBSC.event", "output.state\n{\nstate=on\nlevel=3/16\n}\n", EndpointKind::Light,
       R"({"state":"on","level":"3/16","brightness":19})"},
      {"xAPBSC.info", "input.state\n{\nlevel=576\n}\n", EndpointKind::LevelSensor,
       R"({"level":"576"})"},
      {"xAPBSC.info", "input.state\n{\ntext=Hi\n}\n", EndpointKind::TextSensor,
       R"({"text":"Hi"})"},
      {"xAPBSC.info", "output.state\n{\ndisplaytext=Hi\n}\n", EndpointKind::Text,
       R"({"text":"Hi"})"},
      {"xAPBSC.info", "output.state\n{\nlevel=50%\n}\n", EndpointKind::Light,
       R"({"level":"50%","brightness":50})"},
      // Numbered blocks, any case, keys and words in any case.
      {"xAPBSC.info", "output.state.1\n{\nState=ON\n}\n", EndpointKind::Switch,
       R"({"state":"on"})"},
      {"xAPBSC.event", "Output.State.1\n{\nSTATE=Off\n}\n", EndpointKind::Switch,
       R"({"state":"off"})"},
      {"xAPBSC.info", "INPUT.STATE.2\n{\nstate=On\nFoo=bar\n}\n",
       EndpointKind::BinarySensor, R"({"state":"on"})"},
      // Several blocks: a later value of a key replaces an earlier one, an
      // output block makes an output.
      {"xAPBSC.info",
       "output.state.1\n{\nstate=on\n}\noutput.state.2\n{\nlevel=64/128\n}\n",
       EndpointKind::Light, R"({"state":"on","level":"64/128","brightness":50})"},
      {"xAPBSC.event", "input.state.1\n{\nstate=on\n}\ninput.state.2\n{\nstate=off\n}\n",
       EndpointKind::BinarySensor, R"({"state":"off"})"},
      {"xAPBSC.info", "input.state\n{\nstate=on\n}\noutput.state.1\n{\nstate=off\n}\n",
       EndpointKind::Switch, R"({"state":"off"})"},
      // Not known: null, whatever else the message holds; a level's range
      // is the endpoint's all the same.
      {"xAPBSC.event", "output.state\n{\nState=?\nLevel=?/255\n}\n", EndpointKind::Light,
       R"({"state":null,"level":null})"},
      {"xAPBSC.event", "input.state\n{\nstate=?\nlevel=?\n}\n", EndpointKind::LevelSensor,
       R"({"state":null,"level":null})"},
      {"xAPBSC.event", "output.state.1\n{\nState=?\nText=?\n}\n", EndpointKind::Text,
       R"({"state":null,"text":null})"},
      {"xAPBSC.event", "output.state\n{\nstate=?\nlevel=50%\n}\n", EndpointKind::Light,
       R"({"state":null,"level":"50%","brightness":50})"},
      {"xAPBSC.info", "input.state\n{\nstate=ON\ntext=?\n}\n", EndpointKind::TextSensor,
       R"({"state":"on","text":null})"},
      {"xAPBSC.event", "input.state\n{\nstate=?\n}\n", EndpointKind::Unknown,
       R"({"state":null})"},
      // A state that is none stays out, as a level that is none does.
      {"xAPBSC.info", "output.state\n{\nstate=toggle\nlevel=3/16\n}\n",
       EndpointKind::Light, R"({"level":"3/16","brightness":19})"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.block);
    BscStatus status;
    ASSERT_TRUE(statusOf(std::string("xap-header\n{\nclass=") + row.cls +
                             "\nsource=acme.dev.one:ep\n}\n" + row.block,
                         &status));
    EXPECT_EQ(status.address, "acme.dev.one:ep");
    EXPECT_EQ(status.kind, row.kind);
    EXPECT_EQ(status.state.dump(), row.state);
    EXPECT_EQ(status.range, std::strstr(row.block, "/255") != nullptr   ? 255
                            : std::strstr(row.block, "/128") != nullptr ? 128
                            : std::strstr(row.block, "/16") != nullptr  ? 16
                                                                        : 0);
  }
  // Not a status: another class, or no state, level or text it can tell.
  BscStatus status;
  EXPECT_FALSE(
      statusOf("xap-header\n{\nclass=xAPBSC.cmd\nsource=a.b.c\n}\n"
               "output.state\n{\nstate=on\n}\n",
               &status));
  EXPECT_FALSE(
      statusOf("xap-header\n{\nclass=xAPBSC.info\nsource=a.b.c\n}\n"
               "output.state\n{\nid=1\n}\n",
               &status));
  for (const char *block :
       {"output.state\n{\nstate=toggle\n}\n", "output.state.x\n{\nstate=on\n}\n",
        "output.states\n{\nstate=on\n}\n"})
    EXPECT_FALSE(statusOf(
        std::string("xap-header\n{\nclass=xAPBSC.info\nsource=a.b.c\n}\n") + block,
        &status))
        << block;
}

TEST(DiscoveryId, LowerCasesAndEscapesSoDistinctAddressesStayDistinct) {
  EXPECT_EQ(discoveryId("ACME.Lamp.Hall:Desk-1"), "acme_2Elamp_2Ehall_3Adesk-1");
  EXPECT_EQ(discoveryId("a_b"), "a_5Fb");
  EXPECT_NE(discoveryId("a_2Eb"), discoveryId("a.b"));
}

// Entity ids as Home Assistant allows them: lower-case letters, digits and
// "_" after the component, one "xap_" before.
TEST(EntityObject, IsALowerCaseSlugWithOnePrefix) {
  struct Row {
    const char *address;
    const char *object;
  } rows[] = {
      {"xap.sensors.vm:pond", "xap_sensors_vm_pond"},
      {"acme.lamp.desk", "xap_acme_lamp_desk"},
      {"ACME.Lighting.apartment:Outside.Floodlights",
       "xap_acme_lighting_apartment_outside_floodlights"},
      {"XAP.Sensors.Pi:CPU-Thermal", "xap_sensors_pi_cpu_thermal"},
      {"acme.relays.board:rf.4", "xap_acme_relays_board_rf_4"},
      {"a__b..c:-d_", "xap_a_b_c_d"},
      {".acme.x:", "xap_acme_x"},
      {"xapper.x.y", "xap_xapper_x_y"},
      {"xap", "xap"},
      {"sp aceÃ©.+x", "xap_sp_ace_x"},
      {"", "xap"},
      {"...", "xap"},
  };
  for (const Row &row : rows) {
    const std::string object = entityObject(row.address);
    EXPECT_EQ(object, row.object) << row.address;
    const std::string distinct = distinctEntityObject(row.address);
    // The same object with eight hexadecimal digits after it, the same
    // for every case of the address and at every call.
    ASSERT_EQ(distinct.size(), object.size() + 9) << distinct;
    EXPECT_EQ(distinct.substr(0, object.size() + 1), object + "_");
    EXPECT_EQ(distinct.find_first_not_of("0123456789abcdef", object.size() + 1),
              std::string::npos)
        << distinct;
    EXPECT_EQ(distinct, distinctEntityObject(xap::lowerCase(row.address)));
  }
  // Addresses that differ in their separators alone share an object; their
  // distinct forms differ.
  EXPECT_EQ(entityObject("acme.lamp.desk"), entityObject("acme.lamp:desk"));
  EXPECT_NE(distinctEntityObject("acme.lamp.desk"),
            distinctEntityObject("acme.lamp:desk"));
  EXPECT_EQ(discoveryConfig(kNames, "acme.lamp:desk", EndpointKind::Switch, {},
                            true)["default_entity_id"],
            "switch." + distinctEntityObject("acme.lamp:desk"));
}

TEST(EndpointKind, EachKindIsOneComponentFromDetectionToConfig) {
  struct Row {
    EndpointKind kind;
    const char *component;
    bool level;
    bool command;
  } rows[] = {
      {EndpointKind::BinarySensor, "binary_sensor", false, false},
      {EndpointKind::LevelSensor, "sensor", true, false},
      {EndpointKind::TextSensor, "sensor", false, false},
      {EndpointKind::Switch, "switch", false, true},
      {EndpointKind::Light, "light", true, true},
      {EndpointKind::Text, "text", false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.component);
    EXPECT_STREQ(componentOf(row.kind), row.component);
    // The read-back finds the kind again from the component and the level.
    EXPECT_EQ(kindOf(row.component, row.level), row.kind);
    EXPECT_EQ(discoveryTopic(kNames, "acme.dev.one:ep", row.kind),
              std::string("homeassistant/") + row.component +
                  "/bridge1/acme_2Edev_2Eone_3Aep/config");
    const auto config = discoveryConfig(kNames, "acme.dev.one:ep", row.kind);
    EXPECT_EQ(config["name"], "ep");
    EXPECT_EQ(config["default_entity_id"],
              std::string(row.component) + ".xap_acme_dev_one_ep");
    // The id Home Assistant keeps the entity's history under, as before.
    EXPECT_EQ(config["unique_id"], "xap-mqtt_bridge1_acme_2Edev_2Eone_3Aep");
    EXPECT_EQ(config["state_topic"], "xap/bridge1/src/acme.dev.one:ep/bsc");
    EXPECT_EQ(config.contains("command_topic"), row.command);
    if (row.kind == EndpointKind::LevelSensor || row.kind == EndpointKind::TextSensor) {
      EXPECT_EQ(config["value_template"],
                row.level ? "{{ value_json.level }}" : "{{ value_json.text }}");
    }
  }
  EXPECT_EQ(kindOf("sensor", true), EndpointKind::LevelSensor);
  EXPECT_EQ(kindOf("climate", false), EndpointKind::Unknown);
  EXPECT_STREQ(componentOf(EndpointKind::Unknown), "");
  // An address without a sub-address is the device itself: no name.
  EXPECT_TRUE(
      discoveryConfig(kNames, "acme.lamp.plain", EndpointKind::Switch)["name"].is_null());
}

// A measured value: Unit= and Kind= of its block (xap-sensors' wire
// format) say how Home Assistant shows it; State=? is an unknown value.
TEST(BscStatus, UnitKindAndUnknownValuesOfMeasuredEndpoints) {
  struct Row {
    const char *block;
    EndpointKind kind;
    const char *unit;
    const char *deviceClass;
    const char *state;
  } rows[] = {
      {"input.state\n{\nlevel=41.5\nunit=C\nkind=temperature\n}\n",
       EndpointKind::LevelSensor, "\u00B0C", "temperature", R"({"level":"41.5"})"},
      {"input.state\n{\nlevel=-3.25\nUnit=f\nKind=Temperature\n}\n",
       EndpointKind::LevelSensor, "\u00B0F", "temperature", R"({"level":"-3.25"})"},
      {"input.state\n{\nlevel=1013\nunit=hPa\nkind=pressure\n}\n",
       EndpointKind::LevelSensor, "hPa", "pressure", R"({"level":"1013"})"},
      // A kind that Home Assistant does not know; a unit that is no unit,
      // which leaves a plain level (a share of 0 to 100 as ever).
      {"input.state\n{\nlevel=3\nunit=ppm\nkind=smell\n}\n", EndpointKind::LevelSensor,
       "ppm", "", R"({"level":"3"})"},
      {"input.state\n{\nlevel=3\nunit=a b\nkind=temperature\n}\n",
       EndpointKind::LevelSensor, "", "temperature", R"({"level":"3","brightness":3})"},
      {"input.state\n{\nlevel=3\nunit=0123456789abcdefg\n}\n", EndpointKind::LevelSensor,
       "", "", R"({"level":"3","brightness":3})"},
      // Unknown: null for every value the entity reads; with a unit the
      // endpoint is still a level sensor, without one it is not told.
      {"input.state\n{\nstate=?\nunit=C\nkind=temperature\n}\n",
       EndpointKind::LevelSensor, "\u00B0C", "temperature",
       R"({"state":null,"level":null})"},
      {"input.state\n{\nstate=?\n}\n", EndpointKind::Unknown, "", "",
       R"({"state":null})"},
      {"output.state\n{\nstate=?\nunit=%\n}\n", EndpointKind::Light, "%", "",
       R"({"state":null,"level":null})"},
      // This project's devices now: the reading as the text of its number,
      // its State only whether it is known; the state as older ones gave.
      {"input.state\n{\nState=ON\nText=41.5\nUnit=C\nKind=temperature\n}\n",
       EndpointKind::LevelSensor, "\u00B0C", "temperature", R"({"level":"41.5"})"},
      {"input.state\n{\nState=ON\nText=-3.125\nUnit=C\n}\n", EndpointKind::LevelSensor,
       "\u00B0C", "", R"({"level":"-3.125"})"},
      {"input.state.1\n{\nState=?\nText=?\nUnit=C\nKind=temperature\n}\n",
       EndpointKind::LevelSensor, "\u00B0C", "temperature",
       R"({"state":null,"level":null})"},
      {"input.state\n{\nState=ON\nText=7\nKind=count\n}\n", EndpointKind::LevelSensor, "",
       "", R"({"level":"7"})"},
      // A text that is no number stays a text; an output's text too.
      {"input.state\n{\nState=ON\nText=north\nUnit=deg\n}\n", EndpointKind::TextSensor,
       "deg", "", R"({"state":"on","text":"north"})"},
      {"output.state\n{\nState=ON\nText=21\nUnit=C\n}\n", EndpointKind::Text, "\u00B0C",
       "", R"({"state":"on","text":"21"})"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.block);
    BscStatus status;
    ASSERT_TRUE(statusOf(std::string("xap-header\n{\nclass=xAPBSC.event\n"
                                     "source=xap.sensors.pi:cpu-thermal\n}\n") +
                             row.block,
                         &status));
    EXPECT_EQ(status.kind, row.kind);
    EXPECT_EQ(status.measure.unit, row.unit);
    EXPECT_EQ(status.measure.deviceClass, row.deviceClass);
    EXPECT_EQ(status.state.dump(), row.state);
    EXPECT_EQ(status.unknown, std::strstr(row.block, "tate=?") != nullptr);
  }
  // An endpoint known as a level sensor takes a number in Text as its
  // level without a unit too (a device of this project that measures
  // without one); any other takes it as a text.
  for (const bool levelInput : {false, true}) {
    BscStatus status;
    ASSERT_TRUE(
        statusOf("xap-header\n{\nclass=xAPBSC.info\nsource=acme.probe.one:raw\n}\n"
                 "input.state\n{\nState=ON\nText=21.5\n}\n",
                 &status, levelInput));
    EXPECT_EQ(status.kind,
              levelInput ? EndpointKind::LevelSensor : EndpointKind::TextSensor);
    EXPECT_EQ(status.state.dump(),
              levelInput ? R"({"level":"21.5"})" : R"({"state":"on","text":"21.5"})");
  }
  EXPECT_EQ(unknownState(EndpointKind::TextSensor).dump(),
            R"({"state":null,"text":null})");
  EXPECT_EQ(unknownState(EndpointKind::Switch).dump(), R"({"state":null})");
  EXPECT_EQ(unknownState(EndpointKind::Light).dump(), R"({"state":null,"level":null})");
}

TEST(DiscoveryConfig, OfAMeasuredLevelHasItsUnitClassAndStateClass) {
  const std::string address = "xap.sensors.pi:cpu-thermal";
  const auto celsius = discoveryConfig(kNames, address, EndpointKind::LevelSensor,
                                       measureOf("C", "temperature"));
  EXPECT_EQ(celsius["unit_of_measurement"], "\u00B0C");
  EXPECT_EQ(celsius["device_class"], "temperature");
  EXPECT_EQ(celsius["state_class"], "measurement");
  EXPECT_EQ(celsius["value_template"], "{{ value_json.level }}");
  // Energy only grows: Home Assistant wants it counted as a total.
  const auto energy = discoveryConfig(kNames, address, EndpointKind::LevelSensor,
                                      measureOf("kWh", "energy"));
  EXPECT_EQ(energy["state_class"], "total_increasing");
  const auto plain = discoveryConfig(kNames, address, EndpointKind::LevelSensor,
                                     measureOf("ppm", nullptr));
  EXPECT_FALSE(plain.contains("device_class"));
  EXPECT_EQ(plain["state_class"], "measurement");
  // Without a unit nothing of it, and never on a component that has none.
  for (const auto &config : {discoveryConfig(kNames, address, EndpointKind::LevelSensor),
                             discoveryConfig(kNames, address, EndpointKind::Light,
                                             measureOf("C", "temperature"))}) {
    EXPECT_FALSE(config.contains("unit_of_measurement"));
    EXPECT_FALSE(config.contains("device_class"));
    EXPECT_FALSE(config.contains("state_class"));
  }
}

// Every kind of value a board reports, from its block (as xap-sensors
// sends it, and in other cases) to what its config tells Home Assistant.
TEST(DiscoveryConfig, OfEachKindOfBoardValueFromItsBscKeys) {
  const struct Row {
    const char *block;
    const char *component;
    const char *config;  // the keys that tell it, null ones absent
  } rows[] = {
      {"State=ON\nText=41.5\nUnit=C\nKind=temperature\nPrecision=1", "sensor",
       "{\"unit_of_measurement\":\"\u00B0C\",\"device_class\":\"temperature\","
       R"("state_class":"measurement","suggested_display_precision":1})"},
      {"State=ON\nText=12.5\nUnit=%\nCategory=diagnostic\nPrecision=1", "sensor",
       R"({"unit_of_measurement":"%","state_class":"measurement",)"
       R"("suggested_display_precision":1,"entity_category":"diagnostic"})"},
      {"state=on\ntext=0.52\nkind=LOAD\ncategory=Diagnostic\nprecision=2", "sensor",
       R"({"state_class":"measurement","suggested_display_precision":2,)"
       R"("entity_category":"diagnostic"})"},
      {"State=ON\nText=812\nUnit=MiB\nKind=data_size\nCategory=diagnostic", "sensor",
       R"({"unit_of_measurement":"MiB","device_class":"data_size",)"
       R"("state_class":"measurement","entity_category":"diagnostic"})"},
      {"State=ON\nText=3.2\nUnit=kB/s\nKind=data_rate", "sensor",
       R"({"unit_of_measurement":"kB/s","device_class":"data_rate",)"
       R"("state_class":"measurement"})"},
      {"State=ON\nText=-55\nUnit=dBm\nKind=signal_strength\nPrecision=0", "sensor",
       R"({"unit_of_measurement":"dBm","device_class":"signal_strength",)"
       R"("state_class":"measurement","suggested_display_precision":0})"},
      {"State=ON\nText=1500\nUnit=MHz\nKind=frequency", "sensor",
       R"({"unit_of_measurement":"MHz","device_class":"frequency",)"
       R"("state_class":"measurement"})"},
      {"State=ON\nText=4100\nUnit=rpm", "sensor",
       R"({"unit_of_measurement":"rpm","state_class":"measurement"})"},
      {"State=ON\nText=1013.2\nUnit=hPa\nKind=pressure", "sensor",
       R"({"unit_of_measurement":"hPa","device_class":"pressure",)"
       R"("state_class":"measurement"})"},
      {"State=ON\nText=2027-01-04T08:12:03+00:00\nKind=timestamp\nCategory=diagnostic",
       "sensor", R"({"device_class":"timestamp","entity_category":"diagnostic"})"},
      {"State=ON\nKind=problem\nCategory=diagnostic", "binary_sensor",
       R"({"device_class":"problem","entity_category":"diagnostic"})"},
      {"State=OFF\nKind=connectivity", "binary_sensor",
       R"({"device_class":"connectivity"})"},
      // A text that is no number stays a text, whatever its kind says; a
      // binary sensor takes no sensor's class, nor bad keys.
      {"State=ON\nText=Hello\nKind=load", "sensor", "{}"},
      {"State=ON\nKind=temperature\nCategory=main\nPrecision=9", "binary_sensor", "{}"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.block);
    BscStatus status;
    ASSERT_TRUE(statusOf(std::string("xap-header\n{\nclass=xAPBSC.info\n"
                                     "source=xap.sensors.pi:board\n}\ninput.state\n{\n") +
                             row.block + "\n}\n",
                         &status));
    EXPECT_STREQ(componentOf(status.kind), row.component);
    const auto config =
        discoveryConfig(kNames, status.address, status.kind, status.measure);
    nlohmann::ordered_json told = nlohmann::ordered_json::object();
    for (const char *key : {"unit_of_measurement", "device_class", "state_class",
                            "suggested_display_precision", "entity_category"})
      if (config.contains(key)) told[key] = config[key];
    EXPECT_EQ(told.dump(), row.config);
  }
}

}  // namespace
