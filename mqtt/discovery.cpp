#include "discovery.h"

#include "convert.h"
#include "common/bsc_blocks.h"
#include "topic_names.h"
#include "xap/fields.h"
#include "xap/text.h"
#include "xap/version.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace xapmqtt {

namespace {

using Json = nlohmann::ordered_json;

// The first value of key in the block, or null.
const char *value(ParsedMessage &message, const char *block, const char *key) {
  return xapGetValueF(&message, block, key);
}

// A level as a brightness of 0 to 100: "50%", "3/16", or a plain number
// of 0 to 100.
bool brightness(const xap::Level &level, long *result) {
  const double share =
      level.form == xap::LevelForm::Plain ? level.value / 100 : level.share();
  if (!(share >= 0 && share <= 1)) return false;
  *result = std::lround(share * 100);
  return true;
}

// Each kind's component, and whether its config reads a level.
struct KindName {
  EndpointKind kind;
  const char *component;
  // Tells apart the two kinds that share the component sensor. A pair of component and level must
  // not come twice, or kindOf finds only the first.
  bool level;
};
constexpr KindName kKinds[] = {
    {EndpointKind::BinarySensor, "binary_sensor", false},
    {EndpointKind::LevelSensor, "sensor", true},
    {EndpointKind::TextSensor, "sensor", false},
    {EndpointKind::Switch, "switch", false},
    {EndpointKind::Light, "light", true},
    {EndpointKind::Text, "text", false},
};

// The kinds of quantity of Kind= that are Home Assistant's device classes
// of the same name: a sensor's, a time's, a binary sensor's.
constexpr const char *kDeviceClasses[] = {
    "temperature",     "humidity",  "pressure",  "voltage",
    "current",         "power",     "energy",    "illuminance",
    "data_rate",       "data_size", "frequency", "duration",
    "signal_strength", "timestamp", "problem",   "connectivity",
};
constexpr const char *kBinaryClasses[] = {"problem", "connectivity"};

// The device of an endpoint: its address without the sub-address.
std::string deviceOf(const std::string &address) {
  return address.substr(0, address.find(':'));
}

}  // namespace

bool isBinaryClass(std::string_view deviceClass) {
  for (const char *known : kBinaryClasses)
    if (deviceClass == known) return true;
  return false;
}

Measure measureOf(const char *unit, const char *kind, const char *category,
                  const char *precision) {
  Measure measure;
  const std::string_view text = unit != nullptr ? unit : "";
  bool visible = !text.empty() && text.size() <= 16;
  for (const char c : text) visible = visible && c > ' ' && c < 0x7F;
  if (visible)
    measure.unit = xap::equalsNoCase(text, "C")   ? "\u00B0C"
                   : xap::equalsNoCase(text, "F") ? "\u00B0F"
                                                  : std::string(text);
  for (const char *known : kDeviceClasses)
    if (kind != nullptr && xap::equalsNoCase(kind, known)) measure.deviceClass = known;
  // A number: a unit, or a kind of quantity (a load has no unit); a time
  // and a binary sensor's class are none.
  const bool quantity = kind != nullptr && *kind != '\0' &&
                        measure.deviceClass != "timestamp" &&
                        !isBinaryClass(measure.deviceClass);
  if (!measure.unit.empty() || quantity)
    measure.stateClass =
        measure.deviceClass == "energy" ? "total_increasing" : "measurement";
  for (const char *known : {"diagnostic", "config"})
    if (category != nullptr && xap::equalsNoCase(category, known))
      measure.category = known;
  if (precision != nullptr && precision[0] >= '0' && precision[0] <= '6' &&
      precision[1] == '\0')
    measure.precision = precision[0] - '0';
  return measure;
}

Json unknownState(EndpointKind kind) {
  Json state = {{"state", nullptr}};
  if (kind == EndpointKind::LevelSensor || kind == EndpointKind::Light)
    state["level"] = nullptr;
  if (kind == EndpointKind::TextSensor || kind == EndpointKind::Text)
    state["text"] = nullptr;
  return state;
}

namespace {

// "?": a value that is not known.
bool isUnknown(const char *value) { return std::string_view(value) == "?"; }

}  // namespace

bool bscStatus(ParsedMessage &message, BscStatus *status, bool levelInput) {
  const char *source = value(message, "xap-header", "source");
  if (source == nullptr || !xaptools::isBscStatus(message)) return false;
  *status = BscStatus();
  const xaptools::StatusBlocks blocks(message);
  const bool output = blocks.output;
  const char *state = blocks.state.value;
  const char *level = blocks.level.value;
  const char *text = blocks.anyText();
  if (state == nullptr && level == nullptr && text == nullptr) return false;

  status->address = source;
  status->measure = measureOf(blocks.unit.value, blocks.kind.value, blocks.category.value,
                              blocks.precision.value);
  const bool measured = !status->measure.unit.empty();
  // A measured value (Unit= or a Kind= of a quantity beside it) comes
  // from this project's devices as the text of its number, Text=21.5 or
  // Text=? while unknown, and from older ones as a bare level: either way
  // it is the endpoint's level. Its State says only whether it is known,
  // which the level says too, and stays out as older devices sent none. A
  // time (Kind=timestamp) stays a text.
  const bool quantity =
      blocks.kind.value != nullptr && !status->measure.stateClass.empty();
  bool reading = false;
  if (!output && level == nullptr && text != nullptr &&
      (levelInput || blocks.unit.value != nullptr || quantity)) {
    xap::Level read;
    reading = isUnknown(text) ||
              (xap::readLevel(text, &read) && read.form == xap::LevelForm::Plain);
    if (reading) std::swap(level, text);
  }
  // A kind of quantity without a unit makes a number of a reading alone
  // (a load); a bare level beside it stays a plain level.
  if (!measured && !reading) status->measure.stateClass.clear();

  // Each value as given, null where it is not known ("?", "?/M"); one that
  // is none (a state other than on or off, a level that is not one) stays
  // out, and the kind still has it.
  Json values = Json::object();
  bool known = false;
  if (state != nullptr) {
    if (isUnknown(state)) {
      values["state"] = nullptr;
    } else if (xap::equalsNoCase(state, "on") || xap::equalsNoCase(state, "off")) {
      known = true;
      if (!reading) values["state"] = xap::lowerCase(state);
    }
  }
  if (xap::Level read; level != nullptr && xap::readLevel(level, &read)) {
    known = true;
    values["level"] = level;
    if (read.form == xap::LevelForm::Fraction) status->range = read.range;
    long share = 0;
    // A measured value is no share of a range.
    if (!measured && !reading && brightness(read, &share)) values["brightness"] = share;
  } else if (double range = 0; level != nullptr && xap::readUnknownLevel(level, &range)) {
    values["level"] = nullptr;
    status->range = range;
  }
  if (text != nullptr) {
    known = known || !isUnknown(text);
    values["text"] = isUnknown(text) ? Json(nullptr) : Json(text);
  }
  if (values.empty()) return false;
  status->unknown = !known;
  status->state = std::move(values);
  // A unit makes an endpoint one with a level even while its value is
  // unknown; State=? alone says nothing of what the endpoint is.
  if (level != nullptr || (measured && !known && text == nullptr))
    status->kind = output ? EndpointKind::Light : EndpointKind::LevelSensor;
  else if (text != nullptr)
    status->kind = output ? EndpointKind::Text : EndpointKind::TextSensor;
  else if (!known)
    status->kind = EndpointKind::Unknown;
  else
    status->kind = output ? EndpointKind::Switch : EndpointKind::BinarySensor;
  if (status->unknown) status->state = unknownState(status->kind);
  return true;
}

const char *componentOf(EndpointKind kind) {
  for (const KindName &k : kKinds)
    if (k.kind == kind) return k.component;
  return "";
}

EndpointKind kindOf(std::string_view component, bool level) {
  for (const KindName &k : kKinds)
    if (component == k.component && level == k.level) return k.kind;
  return EndpointKind::Unknown;
}

bool isBinary(EndpointKind kind) {
  return kind == EndpointKind::BinarySensor || kind == EndpointKind::Switch;
}

std::string discoveryId(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  for (const char c : address) {
    // Case is dropped, so addresses that differ only in case share an id. An underscore is escaped
    // too (_5F), so one in the id always starts an escape: Hall.Lamp:1 gives hall_2Elamp_3A1.
    const char l = xap::asciiLower(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') {
      id += l;
    } else {
      const auto byte = static_cast<unsigned char>(l);
      id += '_';
      id += kHex[byte >> 4];
      id += kHex[byte & 0xF];
    }
  }
  return id;
}

std::string slugOf(std::string_view text) {
  std::string slug;
  bool separated = false;
  for (const char c : text) {
    const char l = xap::asciiLower(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (separated && !slug.empty()) slug += '_';
      slug += l;
      separated = false;
    } else {
      separated = true;
    }
  }
  return slug;
}

std::string entityObject(std::string_view address) {
  const std::string slug = slugOf(address);
  // An address of vendor xap has its prefix already.
  if (slug.empty()) return "xap";
  return slug == "xap" || slug.starts_with("xap_") ? slug : "xap_" + slug;
}

std::string distinctEntityObject(std::string_view address) {
  // FNV-1a: the same digits on every host and in every version.
  std::uint32_t hash = 2166136261u;
  for (const char c : address) {
    hash ^= static_cast<unsigned char>(xap::asciiLower(c));
    hash *= 16777619u;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string object = entityObject(address) + "_";
  for (int shift = 28; shift >= 0; shift -= 4) object += kHex[(hash >> shift) & 0xF];
  return object;
}

std::string configTopic(const DiscoveryNames &names, std::string_view component,
                        std::string_view endpointId) {
  return names.prefix + "/" + std::string(component) + "/" + discoveryId(names.bridgeId) +
         "/" + std::string(endpointId) + "/config";
}

std::string discoveryTopic(const DiscoveryNames &names, const std::string &address,
                           EndpointKind kind) {
  return configTopic(names, componentOf(kind), discoveryId(address));
}

Json discoveryConfig(const DiscoveryNames &names, const std::string &address,
                     EndpointKind kind, const Measure &measure, bool distinct) {
  const std::string state = sourceTopic(names.base, address, kState);
  const std::string command = sourceTopic(names.base, address, kCommand);
  const std::string device = deviceOf(address);
  const std::string component = componentOf(kind);
  Json config = Json::object();
  // Shown after the device's name: the sub-address tells the entity
  // apart, and an address without one is the device itself.
  const size_t colon = address.find(':');
  config["name"] =
      colon == std::string::npos ? Json(nullptr) : Json(address.substr(colon + 1));
  config["unique_id"] =
      "xap-mqtt_" + discoveryId(names.bridgeId) + "_" + discoveryId(address);
  config["default_entity_id"] =
      component + "." +
      (distinct ? distinctEntityObject(address) : entityObject(address));
  config["state_topic"] = state;
  if (component == "binary_sensor" || component == "switch") {
    config["value_template"] = "{{ value_json.state }}";
    if (component == "binary_sensor") {
      config["payload_on"] = "on";
      config["payload_off"] = "off";
      if (isBinaryClass(measure.deviceClass))
        config["device_class"] = measure.deviceClass;
    } else {
      config["command_topic"] = command;
      config["payload_on"] = "on";
      config["payload_off"] = "off";
    }
  } else if (component == "sensor") {
    config["value_template"] = kind == EndpointKind::LevelSensor
                                   ? "{{ value_json.level }}"
                                   : "{{ value_json.text }}";
    // A unit makes a graph of the history and a state class its
    // long-term statistics.
    if (kind == EndpointKind::LevelSensor && !measure.stateClass.empty()) {
      if (!measure.unit.empty()) config["unit_of_measurement"] = measure.unit;
      if (!measure.deviceClass.empty()) config["device_class"] = measure.deviceClass;
      config["state_class"] = measure.stateClass;
      if (measure.precision >= 0)
        config["suggested_display_precision"] = measure.precision;
    }
    // A time of day, which Home Assistant shows as one ("2 hours ago").
    if (kind == EndpointKind::TextSensor && measure.deviceClass == "timestamp")
      config["device_class"] = measure.deviceClass;
  } else if (component == "light") {
    config["state_value_template"] = "{{ value_json.state }}";
    config["command_topic"] = command;
    config["payload_on"] = "on";
    config["payload_off"] = "off";
    config["brightness_state_topic"] = state;
    config["brightness_value_template"] = "{{ value_json.brightness }}";
    config["brightness_command_topic"] = command;
    config["brightness_command_template"] = R"({"state":"on","level":"{{ value }}%"})";
    config["brightness_scale"] = 100;
    config["on_command_type"] = "brightness";
  } else {  // text
    config["value_template"] = "{{ value_json.text }}";
    config["command_topic"] = command;
    config["command_template"] = R"({"text":{{ value | tojson }}})";
  }
  // The device's own health apart from its readings.
  if (!measure.category.empty()) config["entity_category"] = measure.category;
  const Json available = {{"payload_available", "online"},
                          {"payload_not_available", "offline"}};
  Json bridgeTopic = {{"topic", statusTopic(names.base)}};
  Json deviceTopic = {{"topic", sourceTopic(names.base, device, kStatus)}};
  bridgeTopic.update(available);
  deviceTopic.update(available);
  config["availability"] = Json::array({bridgeTopic, deviceTopic});
  config["availability_mode"] = "all";
  const size_t dot = device.find('.');
  const size_t second = dot == std::string::npos ? dot : device.find('.', dot + 1);
  config["device"] = {
      {"identifiers", Json::array({"xap-mqtt_" + discoveryId(names.bridgeId) + "_" +
                                   discoveryId(device)})},
      {"name", device},
      {"manufacturer", device.substr(0, dot)},
      {"model", device.substr(0, second)}};
  config["origin"] = {{"name", "xap-mqtt"}, {"sw_version", XAP_VERSION}};
  return config;
}

}  // namespace xapmqtt
