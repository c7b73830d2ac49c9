// Every topic of the bridge, built and parsed in one place, and the texts
// its files share.
#pragma once

#include "convert.h"
#include "discovery.h"

#include <string>
#include <string_view>

namespace xapmqtt {

inline constexpr int kLogEvery = 60;  // seconds between repeated err lines
inline constexpr const char *kOnline = "online";
inline constexpr const char *kOffline = "offline";

inline bool startsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

inline bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The address of a topic PREFIX + LEVEL + suffix, or false.
inline bool addressIn(const std::string &topic, const std::string &prefix,
                      std::string_view suffix, std::string *address) {
  if (!startsWith(topic, prefix) || !endsWith(topic, suffix) ||
      topic.size() <= prefix.size() + suffix.size())
    return false;
  return addressFromLevel(
      std::string_view(topic).substr(prefix.size(),
                                     topic.size() - prefix.size() - suffix.size()),
      address);
}

// What is kept, retained, of a source: its availability, its heartbeat
// interval, and a BSC endpoint's state.
inline constexpr std::string_view kStatus = "/status";
inline constexpr std::string_view kInterval = "/interval";
inline constexpr std::string_view kState = "/bsc";
// Where a source takes its commands.
inline constexpr std::string_view kCommand = "/set";

// BASE/status, and BASE/src/LEVEL of an address with part after it: the
// topics a discovery config names (discovery.cpp) and Topics gives.
inline std::string statusTopic(std::string_view base) {
  return std::string(base) + std::string(kStatus);
}
// BASE/bridge: the bridge's own state (own_config.h).
inline std::string ownStateTopic(std::string_view base) {
  return std::string(base) + "/bridge";
}
inline std::string sourceTopic(std::string_view base, const std::string &address,
                               std::string_view part = {}) {
  return std::string(base) + "/src/" + topicLevel(address) + std::string(part);
}

// A discovery config's topic, DISCOVERY/COMPONENT/BRIDGE-ID/ENDPOINT-ID/config
// (ids as discoveryId); "+" for a component and an endpoint is the filter
// of them all.
inline std::string configTopic(const DiscoveryNames &names, std::string_view component,
                               std::string_view endpointId) {
  return names.prefix + "/" + std::string(component) + "/" + discoveryId(names.bridgeId) +
         "/" + std::string(endpointId) + "/config";
}

// The topics of one bridge: BASE is PREFIX/BRIDGE.
class Topics {
 public:
  Topics(const std::string &prefix, const std::string &bridgeId,
         const std::string &discoveryPrefix)
      : prefix_(prefix),
        base_(prefix + "/" + bridgeId),
        src_(base_ + "/src/"),
        sync_(base_ + "/sync"),
        discovery_{base_, bridgeId, discoveryPrefix} {}

  const std::string &base() const { return base_; }
  // For the discovery configs' topics and payloads (discovery.h).
  const DiscoveryNames &discovery() const { return discovery_; }

  std::string status() const { return statusTopic(base_); }
  std::string send() const { return base_ + "/send"; }
  // Compared with every message the broker delivers: made once.
  const std::string &sync() const { return sync_; }
  std::string dropped() const { return base_ + "/dropped"; }
  std::string refused() const { return base_ + "/refused"; }
  std::string error() const { return base_ + "/error"; }
  std::string noSource() const { return base_ + "/nosource"; }
  std::string raw() const { return base_ + "/raw"; }
  std::string linkCounters() const { return base_ + "/link"; }
  std::string ownState() const { return ownStateTopic(base_); }
  // Every linked bridge's raw topic.
  std::string rawFilter() const { return prefix_ + "/+/raw"; }
  std::string homeAssistantStatus() const { return discovery_.prefix + "/status"; }
  // This bridge's discovery configs, of every component and endpoint.
  std::string configFilter() const { return configTopic(discovery_, "+", "+"); }

  // A source's messages, and (kept one of kStatus, kInterval, kState)
  // what is kept of it; the filters of each for every source.
  std::string source(const std::string &address) const {
    return sourceTopic(base_, address);
  }
  std::string source(const std::string &address, std::string_view kept) const {
    return sourceTopic(base_, address, kept);
  }
  std::string sourceFilter(std::string_view kept) const {
    return src_ + "+" + std::string(kept);
  }
  std::string commandFilter() const { return sourceFilter(kCommand); }

  // The address of a topic BASE/src/LEVEL + kept, or false.
  bool sourceOf(const std::string &topic, std::string_view kept,
                std::string *address) const {
    return addressIn(topic, src_, kept, address);
  }
  // The (escaped) level of a command topic BASE/src/LEVEL/set, or false.
  bool commandLevel(const std::string &topic, std::string *level) const {
    if (!startsWith(topic, src_) || topic.size() <= src_.size() + kCommand.size() ||
        !endsWith(topic, kCommand))
      return false;
    *level = topic.substr(src_.size(), topic.size() - src_.size() - kCommand.size());
    return true;
  }
  // The bridge of a raw topic PREFIX/BRIDGE/raw (one level), or false.
  bool rawPublisher(std::string_view topic, std::string_view *publisher) const {
    constexpr std::string_view kRaw = "/raw";
    if (topic.size() <= prefix_.size() + 1 + kRaw.size() || !startsWith(topic, prefix_) ||
        topic[prefix_.size()] != '/' || !endsWith(topic, kRaw))
      return false;
    const std::string_view level =
        topic.substr(prefix_.size() + 1, topic.size() - prefix_.size() - 1 - kRaw.size());
    if (level.find('/') != std::string_view::npos) return false;
    *publisher = level;
    return true;
  }
  // A config topic of this bridge: its component, or false.
  bool configComponent(const std::string &topic, std::string *component) const {
    if (!startsWith(topic, discovery_.prefix + "/") || !endsWith(topic, "/config"))
      return false;
    const size_t start = discovery_.prefix.size() + 1;
    *component = topic.substr(start, topic.find('/', start) - start);
    return true;
  }

 private:
  std::string prefix_;
  std::string base_;
  std::string src_;   // BASE/src/
  std::string sync_;  // BASE/sync
  DiscoveryNames discovery_;
};

}  // namespace xapmqtt
