// Home Assistant's MQTT discovery for BSC endpoints.
//
// An xAPBSC.info or xAPBSC.event names an endpoint (its source) and what
// it is: an input or an output (the input.state or output.state block)
// holding a state, a level or a text. Each endpoint becomes one entity,
// each xAP device (the source without its sub-address) one device.
#pragma once

#include "xap/xap.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace xapmqtt {

// What one BSC status message says about its endpoint.
struct BscStatus {
  std::string address;    // the source, the endpoint's address
  std::string component;  // binary_sensor, sensor, switch, light or text
  // The state for the endpoint's state topic: "state" (lower case),
  // "level" and "text" as given, and "brightness" (0 to 100) for a level
  // given as a percentage or a fraction.
  nlohmann::ordered_json state;
};

// The endpoint status of an xAPBSC.info or .event message (class without
// regard to case), or false for any other message.
bool bscStatus(ParsedMessage &message, BscStatus *status);

// An address as a discovery id, of A-Z a-z 0-9 _ - only: lower-cased (xAP
// compares addresses without regard to case), letters, digits and "-"
// kept, everything else, "_" included, as _XX (upper-case hexadecimal),
// so that distinct addresses give distinct ids.
std::string discoveryId(std::string_view address);

// Where the bridge's topics are: the base (PREFIX/BRIDGE), the bridge id
// and the discovery prefix.
struct DiscoveryNames {
  std::string base;
  std::string bridgeId;
  std::string prefix;
};

// The config topic of an endpoint:
// PREFIX/COMPONENT/BRIDGE-ID/ENDPOINT-ID/config, ids as discoveryId.
std::string discoveryTopic(const DiscoveryNames &names, const BscStatus &status);
// Its retained config: name (null for an address without a sub-address,
// else the sub-address), unique_id, default_entity_id
// ("COMPONENT.xap_ENDPOINT-ID"), the topics its component needs, both
// availability topics (the bridge's and its xAP device's, both to be
// online), its device and the origin (this program and its version).
nlohmann::ordered_json discoveryConfig(const DiscoveryNames &names,
                                       const BscStatus &status);

}  // namespace xapmqtt
