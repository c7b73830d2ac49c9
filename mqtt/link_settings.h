// The link's settings, read with the bridge's others (settings.cpp).
#pragma once

#include <string>
#include <vector>

namespace xapmqtt {

struct LinkSettings {
  bool enabled = false;              // --link, link=yes
  int maxHops = 4;                   // --max-hops, max_hops=
  // xAP wildcard patterns; a datagram is published when it matches one
  // of each kind given (none given: every one).
  std::vector<std::string> classes;  // --link-class, link_class=
  std::vector<std::string> sources;  // --link-source, link_source=
};

}  // namespace xapmqtt
