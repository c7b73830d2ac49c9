// How Home Assistant reads an entity's state topic with the discovery
// config the bridge gave it: the template filled in as Home Assistant
// fills it ({{ value_json.KEY }}: a string as it is, null as "None", a
// missing key as ""), and the result taken as its MQTT component takes
// it. A binary sensor, a switch and a light's state compare it with
// payload_on and payload_off, take "None" as unknown, ignore an empty
// result and log any other one, keeping the last state; a light's
// brightness is a number (anything else fails), with 0 and empty ones
// ignored; a sensor with a unit, a device class or a state class is
// numeric, "None" making it unknown and an empty result ignored; any
// other sensor and a text take the text as it is.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>

namespace hatest {

using Json = nlohmann::json;

// What an entity shows: its state ("unknown" before any value, and for
// None) and a light's brightness of 0 to 255 ("" while it has none), and
// what Home Assistant would have logged of the last message it read.
struct Entity {
  std::string state = "unknown";
  std::string brightness;
  std::string complaint;  // "" when it read the message without a word
};

// The text a template gives for a state payload.
inline std::string render(const std::string &tmpl, const std::string &payload) {
  static const std::regex form(R"(\{\{ value_json\.([a-z_]+) \}\})");
  std::smatch key;
  if (!std::regex_match(tmpl, key, form)) {
    ADD_FAILURE() << "a template this model does not know: " << tmpl;
    return "";
  }
  const Json json = Json::parse(payload, nullptr, false);
  if (!json.is_object() || !json.contains(key[1].str())) return "";
  const Json &value = json[key[1].str()];
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

inline bool isNumber(const std::string &text) {
  char *end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && std::isfinite(value);
}

// The entity of a component and its config after it read one message of
// its state topic.
inline void read(const std::string &component, const Json &config,
                 const std::string &payload, Entity *entity) {
  entity->complaint.clear();
  const auto on = config.value("payload_on", "ON"),
             off = config.value("payload_off", "OFF");
  auto binary = [&](const std::string &result) {
    if (result.empty()) return;
    if (result == on)
      entity->state = "on";
    else if (result == off)
      entity->state = "off";
    else if (result == "None")
      entity->state = "unknown";
    else
      entity->complaint = "No matching payload found: '" + result + "'";
  };
  if (component == "binary_sensor" || component == "switch") {
    binary(render(config.at("value_template"), payload));
  } else if (component == "light") {
    binary(render(config.at("state_value_template"), payload));
    if (!config.contains("brightness_value_template")) return;
    const std::string level = render(config.at("brightness_value_template"), payload);
    if (level.empty()) return;
    if (!isNumber(level)) {
      entity->complaint = "could not convert string to float: '" + level + "'";
      return;
    }
    const double value = std::strtod(level.c_str(), nullptr);
    if (value == 0) return;
    const double scale = config.value("brightness_scale", 255.0);
    entity->brightness = std::to_string(std::min(255L, std::lround(value / scale * 255)));
  } else if (component == "sensor") {
    const std::string result = render(config.at("value_template"), payload);
    const bool numeric = config.contains("unit_of_measurement") ||
                         config.contains("device_class") ||
                         config.contains("state_class");
    if (!numeric) {
      entity->state = result;
    } else if (result == "None") {
      entity->state = "unknown";
    } else if (!result.empty()) {
      if (isNumber(result))
        entity->state = result;
      else
        entity->complaint = "has the non-numeric value: '" + result + "'";
    }
  } else if (component == "text") {
    entity->state = render(config.at("value_template"), payload);
  } else {
    ADD_FAILURE() << "a component this model does not know: " << component;
  }
}

}  // namespace hatest
