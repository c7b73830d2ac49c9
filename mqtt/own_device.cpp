/*
 * Keeps the bridge's own Home Assistant device up to date on the broker: its discovery configs and
 * its state. Configs found on the broker gather in readBack_, and publishConfigs then sends the
 * current ones and clears those left over, so the reading back has to come before connected(). The
 * state is checked by a timer every second and sent when it changed, or at once on a connection, a
 * republish or the stop. Without discovery only the state is published.
 */
#include "own_device.h"

#include "bridge.h"
#include "common/cli.h"
#include "common/json.h"
#include "link.h"
#include "log_lines.h"
#include "topics.h"
#include "xap/xap.h"

#include <mosquitto.h>

namespace xapmqtt {

namespace {

// Seconds between two publications of the state: a linked bridge's
// counters change with every datagram.
constexpr long kStateEvery = 5;
// Configs of the node read back, at most: the device has a dozen.
constexpr size_t kReadBackMax = 100;

}  // namespace

OwnDevice::OwnDevice(const Settings &settings, Connection &connection,
                     const Bridge &bridge, const Link *link)
    : settings_(settings),
      connection_(connection),
      topics_(connection.topics()),
      bridge_(bridge),
      link_(link),
      node_(std::string(1, '/').append(ownNodeId(topics_.discovery())).append(1, '/')),
      configFilter_(topics_.discovery().prefix + "/+" + node_ + "+/config") {}

bool OwnDevice::start() {
  timer_.reset(xapAddTimeoutAction(onTimer, 1, this));
  if (!timer_) {
    xapLog(XAP_LOG_ERR, "Out of memory");
    return false;
  }
  return true;
}

void OwnDevice::stop() { publishState(true); }

void OwnDevice::onTimer(int, void *userData) {
  static_cast<OwnDevice *>(userData)->publishState(false);
}

std::vector<std::string> OwnDevice::readBackFilters() const {
  if (!settings_.discovery) return {};
  return {configFilter_};
}

void OwnDevice::readBack(const std::string &topic, const std::string &payload) {
  // An empty payload is a config already cleared. Topics beyond the bound are not remembered and
  // so not cleared in this round.
  if (!settings_.discovery || payload.empty() || readBack_.size() >= kReadBackMax ||
      !topic.starts_with(topics_.discovery().prefix + "/") ||
      !topic.ends_with("/config") || topic.find(node_) == std::string::npos)
    return;
  readBack_.insert(topic);
}

void OwnDevice::connected() {
  publishConfigs();
  publishState(true);
}

void OwnDevice::republish() {
  publishConfigs();
  publishState(true);
}

bool OwnDevice::claim(const mosquitto_message &m) {
  // Home Assistant has come online and gets the configs anew. The message is not claimed, so that
  // the bridge can take it as well.
  if (settings_.discovery && m.topic == topics_.homeAssistantStatus() &&
      std::string_view(static_cast<const char *>(m.payload),
                       m.payloadlen > 0 ? static_cast<size_t>(m.payloadlen) : 0) ==
          kOnline)
    publishConfigs();
  return false;
}

// The configs, and those of the node read back that the device no longer
// has cleared.
void OwnDevice::publishConfigs() {
  if (!settings_.discovery) return;
  const auto configs =
      ownConfigs(topics_.discovery(), link_ != nullptr ? link_->countersJson() : nullptr);
  for (const auto &[topic, config] : configs) {
    connection_.publish(topic, xaptools::jsonText(config), true);
    // What is still in the set after this loop has no entity any more.
    readBack_.erase(topic);
  }
  for (const std::string &topic : readBack_) {
    xapLog(XAP_LOG_INF, "Cleared the config %s of an entity the bridge no longer has",
           logText(topic).c_str());
    // An empty retained message makes the broker drop the one it holds, and Home Assistant remove
    // the entity.
    connection_.publish(topic, "", true);
  }
  readBack_.clear();
}

void OwnDevice::publishState(bool force) {
  const long now = xaptools::monotonicSeconds();
  // Force skips both this wait and the comparison below. After a publication at second 10, the
  // tick at 14 returns here and the one at 15 goes on.
  if (!force && now - publishedAt_ < kStateEvery) return;
  OwnState state;
  state.sources = bridge_.sourcesKnown();
  state.endpoints = bridge_.endpointsKnown();
  state.dropped = connection_.dropped();
  state.refusedSources = bridge_.refusedSources();
  state.refusedEndpoints = bridge_.refusedEndpoints();
  state.refusedCommands = bridge_.refusedCommands();
  if (link_ != nullptr) state.link = link_->countersJson();
  std::string text = xaptools::jsonText(ownStateJson(state));
  if (!force && text == published_) return;
  // On failure published_ and publishedAt_ stay as they were, so a later tick tries again.
  if (!connection_.publishRetained(topics_.ownState(), text)) return;
  published_ = std::move(text);
  publishedAt_ = now;
}

}  // namespace xapmqtt
