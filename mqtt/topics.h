// What the bridge's files share: its topics' texts and the tests of a
// topic's shape. Private to xap-mqtt.
#pragma once

#include "convert.h"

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

}  // namespace xapmqtt
