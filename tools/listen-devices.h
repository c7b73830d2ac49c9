// xap-listen --devices: every xAP source heard, with its state from its
// heartbeats and the hop of its last message (above 1 for a device beyond
// a bridge). On a terminal a table redrawn in place; elsewhere one line
// each time a device appears or its UID, interval, class, state or hop
// changes.
#pragma once

#include "xap/xap.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <string>

namespace xaptools {

class DeviceView {
 public:
  // out is where the view goes; terminal chooses the table.
  DeviceView(std::FILE *out, bool terminal) : out_(out), terminal_(terminal) {}

  // Takes note of a parsed message received at now (a monotonic second)
  // and wall (its receive time as text). False when writing failed.
  bool heard(ParsedMessage *msg, long now, const std::string &wall);
  // Called once a second: expiries, and the table's ages. False when
  // writing failed.
  bool tick(long now, const std::string &wall);

 private:
  enum class State { kNone, kAlive, kStopped, kExpired };
  struct Device {
    std::string source;
    std::string uid;
    int interval = 0;           // from the last heartbeat; 0 for none
    std::string lastClass;
    long lastSeen = 0;          // monotonic seconds
    long lastHeartbeat = 0;
    State state = State::kNone;
    int hop = 1;                // of the last message: above 1 beyond a bridge
  };

  static const char *stateName(State state);
  bool draw(long now);
  bool line(const Device &device, const std::string &wall);

  std::FILE *out_;
  bool terminal_;
  std::map<std::string, Device> devices_;  // by source, lower-cased
};

}  // namespace xaptools
