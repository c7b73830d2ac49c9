// xAP to MQTT: every message as JSON, sources and their availability,
// BSC endpoints, their state and their discovery configs, and the bounds
// on what is tracked.
#include "bridge.h"

#include "common/json.h"
#include "common/cli.h"
#include "log_lines.h"
#include "topics.h"
#include "xap/fields.h"
#include "xap/text.h"

#include <cstdlib>
#include <functional>
#include <memory>

namespace xapmqtt {

void Bridge::onXap() {
  ParsedMessage &message = gXAP->lastMessage;
  const bool heartbeat = xapGetTypeF(&message) == MSG_TYPE_HEARTBEAT;
  const char *header = heartbeat ? "xap-hbeat" : "xap-header";
  const char *source = xapGetValueF(&message, header, "source");
  const std::string address = source != nullptr ? source : "";
  if (settings_.json)
    connection_.publishMessage(
        source != nullptr ? topics_.source(address) : topics_.noSource(),
        xaptools::jsonText(xaptools::messageToJson(message)));
  if (!heartbeat) {
    publishBscStatus(message);
    return;
  }
  if (source == nullptr) return;

  const char *msgClass = xapGetValueF(&message, header, "class");
  const bool stopping =
      msgClass != nullptr && xap::equalsNoCase(msgClass, "xap-hbeat.stop");
  Source *state = trackSource(address);
  if (state == nullptr) return;
  const bool first = !state->heard;
  state->heard = true;
  state->lastSeen = xaptools::monotonicSeconds();
  const int before = state->interval;
  if (const char *interval = xapGetValueF(&message, header, "interval")) {
    long seconds = 0;
    state->interval = xap::readInterval(interval, &seconds) ? static_cast<int>(seconds)
                                                            : XAP_HEARTBEAT_SECS;
  }
  if (state->online == !stopping && !first && before == state->interval) return;
  if (state->online != !stopping)
    xapLog(XAP_LOG_INF, "%s is %s", logText(address).c_str(),
           stopping ? kOffline : kOnline);
  state->online = !stopping;
  publishAvailability(address, *state);
}

namespace {

// What map holds for address, made anew while map has fewer than bound
// entries; null, and counted in refused, beyond it.
template <typename Map>
typename Map::mapped_type *track(Map &map, const std::string &address, int bound,
                                 unsigned long &refused) {
  const auto found = map.find(address);
  if (found != map.end()) return &found->second;
  if (map.size() >= static_cast<size_t>(bound)) {
    ++refused;
    return nullptr;
  }
  return &map[address];
}

}  // namespace

Bridge::Source *Bridge::trackSource(const std::string &address) {
  return track(sources_, address, settings_.maxSources, refusedSources_);
}

Bridge::KnownEndpoint *Bridge::trackEndpoint(const std::string &address) {
  return track(endpoints_, address, settings_.maxEndpoints, refusedEndpoints_);
}

Bridge::Sent Bridge::publishRefused() {
  const nlohmann::ordered_json counts = {{"sources", refusedSources_},
                                         {"endpoints", refusedEndpoints_}};
  return connection_.publish(topics_.refused(), xaptools::jsonText(counts), true);
}

// One err line a minute while sources or endpoints are refused, and the
// retained count beside it; and the count of reports suppressed.
void Bridge::reportLimits(long now) {
  if (reportsSuppressed_ > 0 && now != reportSecond_) {
    xapLog(XAP_LOG_ERR, "Suppressed %lu more refused messages", reportsSuppressed_);
    reportsSuppressed_ = 0;
  }
  const unsigned long refused = refusedSources_ + refusedEndpoints_;
  if (refused == refusedLogged_ || (limitsLogged_ != 0 && now - limitsLogged_ < kLogEvery))
    return;
  xapLog(XAP_LOG_ERR,
         "Not tracked beyond the bounds: %lu heartbeats of new sources (at most %d), "
         "%lu messages of new endpoints (at most %d)",
         refusedSources_, settings_.maxSources, refusedEndpoints_,
         settings_.maxEndpoints);
  if (publishRefused() == Sent::Written) {
    refusedLogged_ = refused;
    limitsLogged_ = now;
  }
}

// ---------------------------------------------------------------------------
// BSC endpoints and their discovery configs


// What an endpoint is comes from what describes it fully: an .info, or
// an event with a level or a text. An event with a state alone makes an
// unknown endpoint a binary one and asks it for its .info, but never
// changes one that is known.
void Bridge::publishBscStatus(ParsedMessage &message) {
  BscStatus status;
  if (!bscStatus(message, &status)) return;
  KnownEndpoint *endpoint = trackEndpoint(status.address);
  if (endpoint == nullptr) return;
  endpoint->heard = true;
  // A device of this project that measures without a unit sent its
  // reading as Level=, now as Text=: its entity and state stay a level's.
  if (endpoint->kind == EndpointKind::LevelSensor &&
      status.kind == EndpointKind::TextSensor)
    bscStatus(message, &status, true);
  // A value that is not available reads as null in every value the
  // endpoint's config reads, never as the last one.
  if (status.unknown && status.kind == EndpointKind::Unknown)
    status.state = unknownState(endpoint->kind);
  if (status.range > 0) endpoint->range = static_cast<float>(status.range);
  // A state the broker does not take now goes with all the others after
  // the next read-back or resync.
  endpoint->state = xaptools::jsonText(status.state);
  if (connection_.publish(topics_.source(status.address, kState), endpoint->state,
                          true) != Sent::Written)
    ++statesNotTaken_;
  if (!settings_.discovery) return;
  const EndpointKind kind = status.kind;
  const char *msgClass = xapGetValueF(&message, "xap-header", "class");
  const bool full = (msgClass != nullptr && xap::equalsNoCase(msgClass, "xapbsc.info")) ||
                    status.state.contains("level") || status.state.contains("text");
  if (kind == EndpointKind::Unknown ||
      (endpoint->kind == kind && endpoint->measure == status.measure) ||
      (endpoint->kind != EndpointKind::Unknown && !full))
    return;
  if (!full && !endpoint->queried) {
    endpoint->queried = true;
    sendQuery(status.address.c_str());
  }
  // The endpoint as it was is gone: its entity goes with it, in the same
  // step as the new one comes.
  if (endpoint->kind != EndpointKind::Unknown) {
    const std::string old = discoveryTopic(topics_.discovery(), status.address, endpoint->kind);
    if (old != discoveryTopic(topics_.discovery(), status.address, kind))
      connection_.publish(old, "", true);
  }
  if (endpoint->kind != kind)
    xapLog(XAP_LOG_INF, "Discovered %s as %s", logText(status.address).c_str(),
           componentOf(kind));
  endpoint->kind = kind;
  endpoint->measure = status.measure;
  publishConfig(status.address, *endpoint);
}

// The first endpoint to give an entity object keeps it; another one (an
// address that differs in its separators alone) gets its distinct form.
// Both are known by hashes: a small board may see thousands.
bool Bridge::distinctEntity(const std::string &address) {
  const size_t id = std::hash<std::string>{}(discoveryId(address));
  const std::string object = entityObject(address);
  const auto [holder, made] =
      entityObjects_.try_emplace(std::hash<std::string>{}(object), id);
  if (made || holder->second == id) return false;
  if (sharedEntityObjects_.size() < kSharedLogged &&
      sharedEntityObjects_.insert(id).second)
    xapLog(XAP_LOG_INF, "The entity id object %s is another endpoint's: %s takes %s",
           object.c_str(), logText(address).c_str(),
           distinctEntityObject(address).c_str());
  return true;
}

void Bridge::publishConfig(const std::string &address, const KnownEndpoint &endpoint) {
  connection_.publish(
      discoveryTopic(topics_.discovery(), address, endpoint.kind),
      xaptools::jsonText(discoveryConfig(topics_.discovery(), address, endpoint.kind,
                                         endpoint.measure, distinctEntity(address))),
      true);
}

void Bridge::publishConfigs() {
  if (!settings_.discovery) return;
  for (const auto &[address, endpoint] : endpoints_)
    if (endpoint.kind != EndpointKind::Unknown) publishConfig(address, endpoint);
}

void Bridge::sendQuery(const char *target) {
  std::unique_ptr<char, decltype(&std::free)> message(
      fillShortXap(shortBscQuery(target).c_str()), &std::free);
  if (message != nullptr) xapSend(message.get());
}

}  // namespace xapmqtt
