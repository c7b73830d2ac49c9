// What xap-sensors knows of each sensor between two reads: its endpoint
// (name, BSC ID), its last value, what was last announced, and what was
// last logged about it.
//
// Each poll scans the tree again (a probe plugged in later is added),
// reads every sensor once and says which endpoints are new and whose
// value is to be announced: one that moved by more than the threshold
// since it was last announced, or that became unknown or known again. A
// sensor that fails, or whose files are gone, keeps its endpoint with an
// unknown value; the failure is logged once, at wrn, and its return once,
// at ntc.
#pragma once

#include "sensors.h"
#include "settings.h"
#include "tree.h"

#include <map>
#include <string>
#include <vector>

namespace xapsensors {

// The most endpoints a device has: BSC IDs 01 to FF.
inline constexpr size_t kMaxEndpoints = 255;

struct Endpoint {
  std::string key;   // the sensor's default name, which it is known by
  std::string name;  // its sub-address (the INI file's name=, else key)
  int id = 0;        // its BSC ID, 1 to 255
  Sensor sensor;
  bool known = false;  // the value is current
  long value = 0;      // millidegrees, when known
  // What was last announced.
  bool announced = false;
  bool announcedKnown = false;
  long announcedValue = 0;
  std::string problem;  // what is wrong, "" while it reads well
};

// The BSC ID a sensor of this name gets by default: from a hash of the
// name, 01 to FF, the next free one upwards when taken (taken[id] true).
int defaultId(const std::string &name, const bool (&taken)[256]);

class Monitor {
 public:
  // configFile may be empty (its [sensor:NAME] sections are read here,
  // once: a bad or repeated id= is logged at wrn); threshold in
  // millidegrees.
  Monitor(const Tree &tree, const std::string &configFile, long threshold);

  struct Poll {
    std::vector<size_t> added;     // endpoints made by this poll
    std::vector<size_t> announce;  // endpoints whose value is to be sent
  };
  // Scans and reads once. Logs what is added, lost and back.
  Poll poll();
  // The value of endpoint i was sent.
  void announced(size_t i);

  const std::vector<Endpoint> &endpoints() const { return endpoints_; }

 private:
  Endpoint *find(const std::string &key);
  bool add(const Sensor &sensor);
  void update(Endpoint &endpoint, const Reading &reading);

  const Tree &tree_;
  long threshold_;
  std::vector<Endpoint> endpoints_;
  // What the INI file gives, by default name, read once at the start.
  std::map<std::string, Renamed> given_;
  // IDs taken by an endpoint or by an id= of the file.
  bool reserved_[256] = {};
  bool fullLogged_ = false;
};

}  // namespace xapsensors
