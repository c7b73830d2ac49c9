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

// How Home Assistant shows an endpoint, from the extension keys Unit=,
// Kind=, Category= and Precision= of its block (which other xAP
// applications ignore).
struct Measure {
  std::string unit;  // unit_of_measurement: "°C" for C, "°F" for F, else as given
  std::string deviceClass;  // device_class of a known Kind=, else ""
  // state_class: "measurement" for a number (a unit, or a Kind= that is
  // a quantity), "total_increasing" for energy, "" for none (a time, a
  // binary sensor's class, no unit and no kind).
  std::string stateClass;
  std::string category;  // entity_category: "diagnostic" or "config", else ""
  int precision = -1;    // suggested_display_precision, 0 to 6; -1: none
  bool operator==(const Measure &) const = default;
};

// The measure of the keys (any may be null): a unit of at most 16
// visible ASCII characters, else none; a kind that Home Assistant knows as
// a device class (without regard to case): a sensor's (temperature,
// humidity, pressure, voltage, current, power, energy, illuminance,
// data_rate, data_size, signal_strength, frequency, duration, timestamp)
// or a binary sensor's (problem, connectivity), else none; a category of
// diagnostic or config; a precision of one digit 0 to 6.
Measure measureOf(const char *unit, const char *kind, const char *category = nullptr,
                  const char *precision = nullptr);
// A sensor's device class that is a binary sensor's.
bool isBinaryClass(std::string_view deviceClass);

// What one BSC status message says about its endpoint.
struct BscStatus {
  std::string address;  // the source, the endpoint's address
  // Unknown for a value that is not available (State=? alone) of an
  // endpoint without a unit: it says nothing of what the endpoint is.
  EndpointKind kind = EndpointKind::Unknown;
  Measure measure;
  bool unknown = false;  // no value known: every one given is ? (or ?/M)
  double range = 0;      // M of a level given as N/M or ?/M, else 0
  // The state for the endpoint's state topic: "state" (on or off, lower
  // case), "level" as given when it is one (xap::readLevel; left out when
  // not), "text" as given, each null where the value is not known; and
  // "brightness" (0 to 100) for a known level given as a percentage, a
  // fraction or a plain number of 0 to 100. A measured value is a level
  // without a state, as older devices sent it.
  nlohmann::ordered_json state;
};

// The endpoint status of an xAPBSC.info or .event message (class without
// regard to case), or false for any other message and for one with
// nothing to tell. Its input.state and output.state blocks count,
// numbered or not and in any case, in their order: a later block's value
// of a key replaces an earlier one's, and one output block makes the
// endpoint an output. Keys and the words on, off and ? are read without
// regard to case. A unit makes an endpoint one with a level (a level
// sensor, or a light for an output) even while its value is unknown; an
// input's Text that is a decimal number (or ?) beside Unit= or a Kind=
// of a quantity is a measured value, the endpoint's level; with
// levelInput (an endpoint known as a level sensor) such a Text is its
// level without them too.
bool bscStatus(ParsedMessage &message, BscStatus *status, bool levelInput = false);

// The state published for a value that is not available, for an endpoint
// of kind: its state, level and text null, which Home Assistant reads as
// unknown rather than keeping the last one. A light's brightness stays
// out: Home Assistant reads it as a number and ignores it when missing.
nlohmann::ordered_json unknownState(EndpointKind kind);

// An address as a discovery id, of A-Z a-z 0-9 _ - only: lower-cased (xAP
// compares addresses without regard to case), letters, digits and "-"
// kept, everything else, "_" included, as _XX (upper-case hexadecimal),
// so that distinct addresses give distinct ids.
std::string discoveryId(std::string_view address);

// The text's letters lower-cased and its digits, each run of anything
// else between them one "_": "ACME.Lamp:Desk-1" gives "acme_lamp_desk_1".
std::string slugOf(std::string_view text);
// An address as the object of a Home Assistant entity id (what follows
// "COMPONENT."): its letters lower-cased and its digits, each run of
// anything else one "_", none at either end, after "xap_" unless it
// starts with "xap_" already ("xap.sensors.vm:pond" gives
// "xap_sensors_vm_pond", "acme.lamp.desk" "xap_acme_lamp_desk"). Distinct
// addresses may give one object: see distinctEntityObject.
std::string entityObject(std::string_view address);
// The object of an endpoint whose entityObject another one holds: that
// object, "_" and eight hexadecimal digits of the address lower-cased, the
// same for the address whenever it is made.
std::string distinctEntityObject(std::string_view address);

// Where the bridge's topics are: the base (PREFIX/BRIDGE), the bridge id
// and the discovery prefix.
struct DiscoveryNames {
  std::string base;
  std::string bridgeId;
  std::string prefix;
};

// A discovery config's topic, PREFIX/COMPONENT/BRIDGE-ID/ENDPOINT-ID/config
// (the bridge id as discoveryId); "+" for a component and an endpoint is
// the filter of them all.
std::string configTopic(const DiscoveryNames &names, std::string_view component,
                        std::string_view endpointId);
// The config topic of an endpoint at address of a known kind, its id as
// discoveryId.
std::string discoveryTopic(const DiscoveryNames &names, const std::string &address,
                           EndpointKind kind);
// Its retained config: name (null for an address without a sub-address,
// else the sub-address), unique_id, default_entity_id
// ("COMPONENT." + entityObject, or distinctEntityObject when distinct is
// set), the topics its component needs, both
// availability topics (the bridge's and its xAP device's, both to be
// online), its device and the origin (this program and its version). A
// level sensor with a unit also gets unit_of_measurement, its
// device_class when it has one, and state_class: "measurement"
// ("total_increasing" for energy, which Home Assistant wants for it); so
// does one whose kind makes it a number without a unit (a load). A text
// sensor of the kind timestamp and a binary sensor of the kind problem or
// connectivity get that device_class; every entity its
// entity_category and, a number, its suggested_display_precision.
nlohmann::ordered_json discoveryConfig(const DiscoveryNames &names,
                                       const std::string &address, EndpointKind kind,
                                       const Measure &measure = {},
                                       bool distinct = false);

}  // namespace xapmqtt
