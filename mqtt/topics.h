// Every topic of the bridge, built and parsed in one place.
#pragma once

#include "convert.h"
#include "discovery.h"
#include "topic_names.h"

#include <string>
#include <string_view>

namespace xapmqtt {

// The address of a topic PREFIX + LEVEL + suffix, or false.
inline bool addressIn(const std::string &topic, const std::string &prefix,
                      std::string_view suffix, std::string *address) {
  if (!topic.starts_with(prefix) || !topic.ends_with(suffix) ||
      topic.size() <= prefix.size() + suffix.size())
    return false;
  return addressFromLevel(
      std::string_view(topic).substr(prefix.size(),
                                     topic.size() - prefix.size() - suffix.size()),
      address);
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
        discovery_{base_, bridgeId, discoveryPrefix},
        homeAssistantStatus_(discoveryPrefix + "/status") {}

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
  // Compared with every message the broker delivers: made once.
  const std::string &homeAssistantStatus() const { return homeAssistantStatus_; }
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
    if (!topic.starts_with(src_) || topic.size() <= src_.size() + kCommand.size() ||
        !topic.ends_with(kCommand))
      return false;
    *level = topic.substr(src_.size(), topic.size() - src_.size() - kCommand.size());
    return true;
  }
  // The bridge of a raw topic PREFIX/BRIDGE/raw (one level), or false.
  bool rawPublisher(std::string_view topic, std::string_view *publisher) const {
    constexpr std::string_view kRaw = "/raw";
    if (topic.size() <= prefix_.size() + 1 + kRaw.size() || !topic.starts_with(prefix_) ||
        topic[prefix_.size()] != '/' || !topic.ends_with(kRaw))
      return false;
    const std::string_view level =
        topic.substr(prefix_.size() + 1, topic.size() - prefix_.size() - 1 - kRaw.size());
    if (level.find('/') != std::string_view::npos) return false;
    *publisher = level;
    return true;
  }
  // A config topic of this bridge: its component, or false.
  bool configComponent(const std::string &topic, std::string *component) const {
    if (!topic.starts_with(discovery_.prefix + "/") || !topic.ends_with("/config"))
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
  std::string homeAssistantStatus_;  // DISCOVERY/status
};

}  // namespace xapmqtt
