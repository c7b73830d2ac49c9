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
  // MQTT 3.1.1 only: the broker then sends the bridge its own datagrams
  // back, which it ignores. Else MQTT 5, and 3.1.1 when the broker
  // refuses it.
  bool mqtt311 = false;              // --mqtt311, mqtt311=yes
};

}  // namespace xapmqtt
