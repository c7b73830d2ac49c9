// The names of the topics that the bridge's configs and its Topics
// share: what is kept of a source, the availability texts, and the topics
// built from a base alone.
#pragma once

#include "convert.h"

#include <string>
#include <string_view>

namespace xapmqtt {

inline constexpr const char *kOnline = "online";
inline constexpr const char *kOffline = "offline";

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

}  // namespace xapmqtt
