// xap-listen --devices: every xAP device heard, with its state from its
// heartbeats and the hop of its last message (above 1 for a device beyond
// a bridge), and under each device its BSC endpoints (the sources
// DEVICE:NAME) with the value of their last xAPBSC.info or .event. On a
// terminal a table redrawn in place; elsewhere one line (or one JSON
// object) each time a device appears or its UID, interval, class, state
// or hop changes, and each time an endpoint appears or its UID, value or
// hop changes.
#pragma once

#include "xap/xap.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

namespace xaptools {

// What one BSC status message says of its endpoint's value, as shown.
struct EndpointValue {
  bool any = false;  // a status with a value was heard
  bool hasState = false;
  std::string state;  // lower-cased; "?" when not known
  bool hasLevel = false;
  std::string level;  // as given; "?" when not known (also for ?/M)
  double share = -1;  // 0 to 1 for N% and N/M, else -1
  bool hasText = false;
  std::string text;      // Text=, else DisplayText=; "?" when not known
  std::string unit;      // °C for C, °F for F, else as given (a unit of at
                         // most 16 visible characters), or ""
  std::string kind;      // Kind= as given, or ""
  bool reading = false;  // a measured value: its level, its state left out

  bool operator==(const EndpointValue &) const = default;
  // One line: "on 40%", "21.5 °C", "on \"Hello\"", "?", or "-" for none.
  std::string shown() const;
};

// The value of an xAPBSC.info or .event message in every published form
// (input.state or output.state, numbered or not, any case; State= ON, on
// or ?; Level= N, N%, N/M, ? or ?/M; Text= or DisplayText=; Unit= and
// Kind=), or false for any other message and for a status without a
// value.
bool readEndpointValue(const ParsedMessage &message, EndpointValue *value);

class DeviceView {
 public:
  enum class Form { kTable, kLine, kJson };
  // out is where the view goes, in form.
  DeviceView(std::FILE *out, Form form) : out_(out), form_(form) {}

  // Takes note of a parsed message received at now (a monotonic second)
  // and wall (its receive time as text). False when writing failed.
  bool heard(ParsedMessage *msg, long now, const std::string &wall);
  // Called once a second: expiries, and the table's ages. False when
  // writing failed.
  bool tick(long now, const std::string &wall);

 private:
  enum class State { kNone, kAlive, kStopped, kExpired };
  // A BSC endpoint heard, as the view shows it.
  struct ShownEndpoint {
    std::string source;  // DEVICE:NAME as last heard
    std::string uid;
    std::string lastClass;
    long lastSeen = 0;
    int hop = 1;
    EndpointValue value;
  };
  struct Device {
    std::string source;
    std::string uid;
    int interval = 0;           // from the last heartbeat; 0 for none
    std::string lastClass;
    long lastSeen = 0;  // monotonic seconds, of it or an endpoint
    long lastHeartbeat = 0;
    State state = State::kNone;
    int hop = 1;                // of the last message: above 1 beyond a bridge
    std::map<std::string, ShownEndpoint> endpoints;  // by name, lower-cased
  };

  static const char *stateName(State state);
  bool draw(long now);
  bool line(const Device &device, const std::string &wall);
  bool line(const ShownEndpoint &endpoint, const std::string &wall);
  bool flushed();
  size_t endpointCount() const;

  std::FILE *out_;
  Form form_;
  std::map<std::string, Device> devices_;  // by source, lower-cased
};

}  // namespace xaptools
