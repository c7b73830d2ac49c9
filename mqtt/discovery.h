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

// What a BSC endpoint is, from its detection to its discovery config:
// an input or an output holding a state, a level or a text. Each kind is
// one component; a sensor's config reads its level or its text.
enum class EndpointKind : unsigned char {
  Unknown,
  BinarySensor,  // an input with a state alone
  LevelSensor,   // an input with a level
  TextSensor,    // an input with a text (and no level)
  Switch,        // an output with a state alone
  Light,         // an output with a level
  Text,          // an output with a text (and no level)
};

// The component of a kind: "binary_sensor", "sensor", "switch", "light"
// or "text"; "" for Unknown.
const char *componentOf(EndpointKind kind);
// The kind of a component whose config reads a level or not (a light
// always does); Unknown for a component the bridge does not make.
EndpointKind kindOf(std::string_view component, bool level);
// A binary sensor or a switch: a state alone.
bool isBinary(EndpointKind kind);

// What one BSC status message says about its endpoint.
struct BscStatus {
  std::string address;  // the source, the endpoint's address
  EndpointKind kind = EndpointKind::Unknown;
  // The state for the endpoint's state topic: "state" (lower case),
  // "level" as given when it is one (xap::readLevel; left out when not),
  // "text" as given, and "brightness" (0 to 100) for a level given as a
  // percentage, a fraction or a plain number of 0 to 100.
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

// The config topic of an endpoint at address of a known kind:
// PREFIX/COMPONENT/BRIDGE-ID/ENDPOINT-ID/config, ids as discoveryId.
std::string discoveryTopic(const DiscoveryNames &names, const std::string &address,
                           EndpointKind kind);
// Its retained config: name (null for an address without a sub-address,
// else the sub-address), unique_id, default_entity_id
// ("COMPONENT.xap_ENDPOINT-ID"), the topics its component needs, both
// availability topics (the bridge's and its xAP device's, both to be
// online), its device and the origin (this program and its version).
nlohmann::ordered_json discoveryConfig(const DiscoveryNames &names,
                                       const std::string &address, EndpointKind kind);

}  // namespace xapmqtt
