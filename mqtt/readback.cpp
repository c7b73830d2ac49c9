// The read-back: what the broker keeps of this bridge (sources, their
// intervals, endpoints, discovery configs) read again after each connect,
// before anything is published.
//
// MQTT orders a broker's deliveries per topic only: the token that the
// bridge publishes after subscribing may come back before the retained
// topics of the other filters. So every retained delivery on the filters
// counts whenever it comes while they are subscribed, and the read-back
// is complete once the token is back and kQuiet has passed without a
// retained delivery (or kSyncTimeout after it began).
#include "bridge.h"

#include "common/cli.h"
#include "topics.h"
#include "xap/fields.h"
#include "xap/text.h"

#include <mosquitto.h>

#include <chrono>


namespace xapmqtt {

namespace {

constexpr int kRestoredGrace = 10;  // seconds added for a source read back
constexpr std::chrono::milliseconds kQuiet{500};

}  // namespace

// One retained topic of the bridge's own, while syncing. What the bridge
// has heard itself since its start wins over the broker's copy.
void Bridge::readBack(const std::string &topic, const std::string &payload) {
  lastReadBack_ = std::chrono::steady_clock::now();
  const std::string src = base_ + "/src/";
  std::string address;
  if (addressIn(topic, src, "/status", &address)) {
    // Read back again after a reconnection, a source keeps its time.
    if ((payload != kOnline && payload != kOffline) || sources_.count(address) != 0) return;
    Source *state = trackSource(address);
    if (state == nullptr) return;
    state->online = payload == kOnline;
    state->lastSeen = xaptools::monotonicSeconds() + kRestoredGrace;
  } else if (addressIn(topic, src, "/interval", &address)) {
    long seconds = 0;
    if (!xap::readInterval(payload.c_str(), &seconds)) return;
    Source *state = trackSource(address);
    if (state != nullptr && !state->heard) state->interval = static_cast<int>(seconds);
  } else if (addressIn(topic, src, "/bsc", &address)) {
    trackEndpoint(address);
  } else if (settings_.discovery && endsWith(topic, "/config")) {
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
  if (!addressIn(config["state_topic"].get<std::string>(), base_ + "/src/", "/bsc",
                 &address))
    return;
  const size_t start = settings_.discoveryPrefix.size() + 1;
  const std::string component = topic.substr(start, topic.find('/', start) - start);
  const auto level = config.find("value_template");
  const EndpointKind kind = kindOf(
      component, component == "light" ||
                     (level != config.end() && level->is_string() &&
                      level->get<std::string>().find("level") != std::string::npos));
  if (kind == EndpointKind::Unknown) return;
  Endpoint *endpoint = trackEndpoint(address);
  if (endpoint == nullptr) return;
  if (endpoint->kind == EndpointKind::Unknown) {
    endpoint->kind = kind;
    // The unit and the device class as the config shows them, so that
    // the configs published again after the read-back keep them.
    const auto text = [&config](const char *key) {
      const auto found = config.find(key);
      return found != config.end() && found->is_string() ? found->get<std::string>() : "";
    };
    endpoint->measure = Measure{text("unit_of_measurement"), text("device_class")};
    return;
  }
  const std::string known = discoveryTopic(names_, address, endpoint->kind);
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
  if (state_ != State::Connected) {
    staleConfigs_.push_back(topic);
    return;
  }
  xapLog(XAP_LOG_INF, "Cleared the config %s of an endpoint known otherwise",
         logText(topic).c_str());
  publish(topic, "", true);
}

std::vector<std::string> Bridge::readBackFilters() const {
  std::vector<std::string> filters;
  for (const char *kept : {"/src/+/status", "/src/+/interval", "/src/+/bsc"})
    filters.push_back(base_ + kept);
  if (settings_.discovery)
    filters.push_back(settings_.discoveryPrefix + "/+/" + discoveryId(settings_.bridgeId) +
                      "/+/config");
  filters.push_back(base_ + "/sync");
  return filters;
}

void Bridge::checkReadBack() {
  if (state_ == State::Syncing && tokenBack_ &&
      std::chrono::steady_clock::now() - lastReadBack_ >= kQuiet)
    synced();
}

void Bridge::onUnsubscribe(mosquitto *, void *userData, int mid) {
  auto *self = static_cast<Bridge *>(userData);
  if (mid == self->unsubscribeMid_) self->readingBack_ = false;
}

// The read-back is complete (or took too long): everything known is
// published again, and what waited follows.
void Bridge::synced() {
  if (state_ != State::Syncing) return;
  // What comes on the filters until the broker acknowledges their end
  // still counts.
  const std::vector<std::string> filters = readBackFilters();
  std::vector<char *> texts;
  for (const std::string &filter : filters) texts.push_back(const_cast<char *>(filter.c_str()));
  if (mosquitto_unsubscribe_multiple(client_, &unsubscribeMid_, static_cast<int>(texts.size()),
                                     texts.data(), nullptr) != MOSQ_ERR_SUCCESS)
    readingBack_ = false;
  state_ = State::Connected;
  backoff_ = 1;
  awayLogged_ = 0;
  xapLog(XAP_LOG_NTC, "Connected to broker %s:%d (%zu sources, %zu endpoints known)",
         settings_.brokerHost.c_str(), settings_.brokerPort, sources_.size(),
         endpoints_.size());
  for (const std::string &topic : staleConfigs_) {
    xapLog(XAP_LOG_INF, "Cleared the config %s of an endpoint known otherwise",
           logText(topic).c_str());
    publish(topic, "", true);
  }
  staleConfigs_.clear();
  if (link_ != nullptr) link_->connected();
  publishState();
  if (dropped_ > 0) {
    if (dropped_ != droppedPublished_)
      xapLog(XAP_LOG_NTC, "Dropped %lu messages while the broker was away",
             dropped_ - droppedPublished_);
    publish(base_ + "/dropped", std::to_string(dropped_), true);
    droppedPublished_ = dropped_;
  }
  droppingLogged_ = false;
  // A connection lost meanwhile leaves the rest queued for the next one.
  while (!queue_.empty() && state_ == State::Connected) {
    const Pending &next = queue_.front();
    const Sent sent =
        publish(next.topic, next.payload, next.retain, !next.retain, next.qos);
    if (sent == Sent::Away) break;
    if (sent == Sent::Full && !next.retain) ++dropped_;
    queue_.pop_front();
  }
}

}  // namespace xapmqtt
