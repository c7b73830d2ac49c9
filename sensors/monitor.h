// What xap-sensors knows of each value between two reads: its endpoint
// (name, BSC ID, what it is), its last value, what was last announced,
// and what was last logged about it.
//
// The values come in groups (board.h), each polled at its own interval.
// A poll of a group scans the tree at the first poll and again when what
// it found changed (Group::check: a probe plugged in or unplugged, a file
// system mounted, a kept file gone), reads every value of the group once
// and says which endpoints are new and whose
// value is to be announced: one that moved by more than its threshold
// since it was last announced, or that became unknown or known again. A
// value that fails, or whose files are gone, keeps its endpoint with an
// unknown value; the failure is logged once, at wrn, and its return once,
// at ntc.
#pragma once

#include "board.h"
#include "sensors.h"
#include "settings.h"
#include "tree.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace xapsensors {

// The most endpoints a device has: BSC IDs 01 to FF.
inline constexpr size_t kMaxEndpoints = 255;

// What a temperature is.
extern const Metric kTemperature;

struct SensorEndpoint {
  std::string key;   // the sensor's default name, which it is known by
  std::string name;  // its sub-address (the INI file's name=, else key)
  int id = 0;        // its BSC ID, 1 to 255
  const Metric *metric = &kTemperature;
  size_t group = 0;            // the index of its group in the monitor
  std::string file;            // where it is read, for the log
  bool known = false;          // the value is current
  std::int64_t value = 0;      // when known: thousandths of its unit (millidegrees),
                               // a flag's 0 or 1, a time's milliseconds since 1970
  std::int64_t threshold = 0;  // how far it moves before it is announced
  // What was last announced.
  bool announced = false;
  bool announcedKnown = false;
  std::int64_t announcedValue = 0;
  std::string problem;  // what is wrong, "" while it reads well
};

// A value as the log shows it: "41.5" (its unit's decimals), "on", "off",
// or a time of day, in buffer.
const char *valueText(const Metric &metric, std::int64_t value, char *buffer,
                      size_t size);

// A clock (CLOCK_MONOTONIC, CLOCK_REALTIME) in milliseconds, as poll()
// takes its times.
std::int64_t clockMs(clockid_t clock);

// The BSC ID a sensor of this name gets by default: from a hash of the
// name, 01 to FF, the next free one upwards when taken (taken[id] true).
int defaultId(const std::string &name, const bool (&taken)[256]);

class Monitor {
 public:
  // The temperatures alone. configFile may be empty (its [sensor:NAME]
  // sections are read here, once: a bad or repeated id= is logged at wrn);
  // threshold in millidegrees.
  Monitor(const Tree &tree, const std::string &configFile, long threshold);
  // Every group that the settings turn on, in the order of GroupId.
  Monitor(const Tree &tree, const Settings &settings);
  ~Monitor();

  // The groups polled, as indexes 0 to groupCount() - 1.
  size_t groupCount() const { return groups_.size(); }
  GroupId groupId(size_t group) const { return groups_.at(group).id; }

  struct Poll {
    std::vector<size_t> added;     // endpoints made by this poll
    std::vector<size_t> announce;  // endpoints whose value is to be sent
  };
  // Scans (when due) and reads a group once. Logs what is added, lost and
  // back. now: the monotonic clock in ms; wall: the real time in ms.
  Poll poll(size_t group = 0);
  Poll poll(size_t group, std::int64_t now, std::int64_t wall);
  // The same, adding to *pass what the poll made and has to announce: the
  // groups of one pass share it, which once its vectors have grown
  // allocates nothing.
  void poll(size_t group, std::int64_t now, std::int64_t wall, Poll *pass);
  // The value of endpoint i was sent.
  void announced(size_t i);

  const std::vector<SensorEndpoint> &endpoints() const { return endpoints_; }

 private:
  struct GroupState {
    GroupId id;
    std::unique_ptr<Group> reader;
    std::int64_t threshold;
    int polls = 0;
    std::vector<Found> found;        // the last scan's
    std::vector<size_t> endpointOf;  // by found's index; kMaxEndpoints: none
    std::vector<Value> values;
  };
  void readIni(const std::string &configFile);
  void addGroup(GroupId id, std::unique_ptr<Group> reader, std::int64_t threshold);
  void scan(size_t group, Poll *result);
  SensorEndpoint *find(const std::string &key);
  bool add(const Found &found, size_t group);
  void update(SensorEndpoint &endpoint, const Value &value);

  const Tree &tree_;
  std::vector<GroupState> groups_;
  std::vector<SensorEndpoint> endpoints_;
  // What the INI file gives, by default name, read once at the start.
  std::map<std::string, Renamed> given_;
  // IDs taken by an endpoint or by an id= of the file.
  bool reserved_[256] = {};
  bool fullLogged_ = false;
};

}  // namespace xapsensors
