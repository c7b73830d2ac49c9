// The bridge as a Home Assistant device of its own: what it publishes of
// itself on BASE/bridge and the discovery configs of its entities (its
// broker connection, what it knows, drops and refuses, and a linked
// bridge's counters). Pure: the runtime side is own_device.h.
#pragma once

#include "discovery.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace xapmqtt {

// What the bridge's own state says.
struct OwnState {
  unsigned long sources = 0;    // sources known (tracked)
  unsigned long endpoints = 0;  // BSC endpoints known
  unsigned long dropped = 0;    // messages dropped, as on BASE/dropped
  // Sources and endpoints beyond the bounds, as on BASE/refused, and
  // MQTT input refused (each report on BASE/error, and those suppressed).
  unsigned long refusedSources = 0, refusedEndpoints = 0, refusedCommands = 0;
  // A linked bridge's counters as the link names them (BASE/link); null
  // without the link.
  nlohmann::ordered_json link;
};

// The retained JSON of BASE/bridge:
//   {"version":"V","sources":N,"endpoints":N,"dropped":N,
//    "refused":{"sources":N,"endpoints":N,"commands":N},"link":{...}}
// "link" only for a linked bridge.
nlohmann::ordered_json ownStateJson(const OwnState &state);

// The node id of the bridge's own configs, BRIDGE-ID_bridge (the bridge id
// as discoveryId makes it), which no endpoint's node id can be: an
// endpoint's configs are under the bridge id alone.
std::string ownNodeId(const DiscoveryNames &names);

// Every config of the bridge's own device, topic and payload, in order:
// a connectivity binary sensor reading BASE/status ("online" on, "offline"
// off, with no availability of its own, so that a bridge gone shows as
// disconnected), then sensors reading BASE/bridge (sources and endpoints
// known, dropped, refused sources, endpoints and commands, and one for
// each key of linkCounters when it is an object), available while
// BASE/status is online. All of entity_category "diagnostic", of one
// device whose sw_version is this program's version.
std::vector<std::pair<std::string, nlohmann::ordered_json>> ownConfigs(
    const DiscoveryNames &names, const nlohmann::ordered_json &linkCounters);

}  // namespace xapmqtt
