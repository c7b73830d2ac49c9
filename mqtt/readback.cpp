// The bridge's side of the read-back: what the broker keeps of this
// bridge (sources, their intervals, endpoints, discovery configs), read
// again after each connect before anything is published, and what the
// bridge publishes once it is done. The connection (connection.cpp)
// subscribes the filters and says when it is complete.
#include "bridge.h"

#include "broker_address.h"
#include "common/cli.h"
#include "log_lines.h"
#include "topics.h"
#include "xap/fields.h"
#include "xap/text.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <functional>
#include <utility>

namespace xapmqtt {

namespace {

constexpr int kRestoredGrace = 10;  // seconds added for a source read back

}  // namespace

// One retained topic of the bridge's own, while the read-back's filters
// are subscribed. What the bridge has heard itself since its start wins
// over the broker's copy.
void Bridge::readBack(const std::string &topic, const std::string &payload) {
  std::string address;
  std::string component;
  if (topics_.sourceOf(topic, kStatus, &address)) {
    // Read back again after a reconnection, a source keeps its time.
    if ((payload != kOnline && payload != kOffline) || sources_.count(address) != 0)
      return;
    Source *state = trackSource(address);
    if (state == nullptr) return;
    state->online = payload == kOnline;
    state->lastSeen = xaptools::monotonicSeconds() + kRestoredGrace;
  } else if (topics_.sourceOf(topic, kInterval, &address)) {
    long seconds = 0;
    if (!xap::readInterval(payload.c_str(), &seconds)) return;
    Source *state = trackSource(address);
    if (state != nullptr && !state->heard) state->interval = static_cast<int>(seconds);
  } else if (topics_.sourceOf(topic, kState, &address)) {
    trackEndpoint(address);
  } else if (settings_.discovery && topics_.configComponent(topic, &component)) {
    readBackConfig(topic, payload);
  }
}

// A discovery config of this bridge: its state topic names the endpoint,
// its topic the component. Of two configs for one endpoint (an earlier
// bridge's fault) the kind heard since the start stays, else the one that
// is not binary; the other is cleared once the read-back is done.
void Bridge::readBackConfig(const std::string &topic, const std::string &payload) {
  if (payload.empty()) return;
  const auto config = nlohmann::json::parse(payload, nullptr, false);
  if (!config.is_object() || !config.contains("state_topic") ||
      !config["state_topic"].is_string())
    return;
  std::string address;
  std::string component;
  if (!topics_.sourceOf(config["state_topic"].get<std::string>(), kState, &address) ||
      !topics_.configComponent(topic, &component))
    return;
  const auto level = config.find("value_template");
  const EndpointKind kind = kindOf(
      component, component == "light" ||
                     (level != config.end() && level->is_string() &&
                      level->get<std::string>().find("level") != std::string::npos));
  if (kind == EndpointKind::Unknown) return;
  KnownEndpoint *endpoint = trackEndpoint(address);
  if (endpoint == nullptr) return;
  if (endpoint->kind == EndpointKind::Unknown) {
    endpoint->kind = kind;
    // The unit and the device class as the config shows them, so that
    // the configs published again after the read-back keep them.
    const auto text = [&config](const char *key) {
      const auto found = config.find(key);
      return found != config.end() && found->is_string() ? found->get<std::string>() : "";
    };
    Measure &measure = endpoint->measure;
    measure = Measure{text("unit_of_measurement"), text("device_class"),
                      text("state_class"), text("entity_category")};
    const auto precision = config.find("suggested_display_precision");
    if (precision != config.end() && precision->is_number_integer())
      measure.precision = std::clamp(precision->get<int>(), -1, 6);
    // The endpoint that held an entity object before keeps it.
    if (text("default_entity_id") == component + "." + entityObject(address))
      entityObjects_.try_emplace(std::hash<std::string>{}(entityObject(address)),
                                 std::hash<std::string>{}(discoveryId(address)));
    return;
  }
  const std::string known = discoveryTopic(topics_.discovery(), address, endpoint->kind);
  if (endpoint->kind == kind || known == topic) return;
  if (!endpoint->heard && isBinary(endpoint->kind) && !isBinary(kind)) {
    clearConfig(known);
    endpoint->kind = kind;
  } else {
    clearConfig(topic);
  }
}

// Cleared once the read-back is done, or at once when it is.
void Bridge::clearConfig(const std::string &topic) {
  if (!connection_.ready()) {
    staleConfigs_.push_back(topic);
    return;
  }
  xapLog(XAP_LOG_INF, "Cleared the config %s of an endpoint known otherwise",
         logText(topic).c_str());
  connection_.publish(topic, "", true);
}

std::vector<std::string> Bridge::readBackFilters() const {
  std::vector<std::string> filters;
  for (const std::string_view kept : {kStatus, kInterval, kState})
    filters.push_back(topics_.sourceFilter(kept));
  if (settings_.discovery) filters.push_back(topics_.configFilter());
  return filters;
}

// The commands' topics, and Home Assistant's status.
std::vector<std::string> Bridge::subscriptions() const {
  std::vector<std::string> filters = {topics_.send(), topics_.commandFilter()};
  if (settings_.discovery) filters.push_back(topics_.homeAssistantStatus());
  return filters;
}

// Read back: the configs found twice cleared, and everything known
// published again.
void Bridge::connected() {
  xapLog(XAP_LOG_NTC, "Connected to broker %s (%zu sources, %zu endpoints known)",
         brokerText(settings_.brokerHost, settings_.brokerPort).c_str(), sources_.size(),
         endpoints_.size());
  for (const std::string &topic : std::exchange(staleConfigs_, {})) clearConfig(topic);
  publishState();
}

}  // namespace xapmqtt
