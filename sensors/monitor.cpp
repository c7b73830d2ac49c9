#include "monitor.h"

#include "xap/descriptor.h"
#include "xap/ini.h"
#include "xap/xap.h"

#include <cstdint>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

namespace xapsensors {

const Metric kTemperature{Shape::Measured, "C", "temperature", false, 1};

namespace {

// The thermal zones, hwmon inputs and probes of sensors.h, their files
// kept open. The three directories that list them are kept open too and
// their names looked at before every read, so that a probe plugged in or
// unplugged is seen at the next read without a scan of the whole tree.
class TemperatureGroup : public Group {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    stale_ = false;
    tree_ = &tree;
    sensors_ = findSensors(tree);
    files_.clear();
    files_.resize(sensors_.size());
    for (size_t i = 0; i < sensors_.size(); ++i) {
      const Sensor &sensor = sensors_[i];
      found->push_back({sensor.name, &kTemperature, sensor.file});
      // A probe's w1_slave is read (a conversion of 750 ms) only at a
      // read, never here.
      files_[i].open(tree, sensor.file);
    }
    // A directory not there yet (the 1-Wire bus before its driver is
    // loaded) is watched through the nearest one above it that is.
    watch(tree, {"sys/class/thermal", "sys/class/hwmon", "sys/bus/w1/devices"}, 1);
  }
  void read(Value *values, size_t count, std::int64_t, std::int64_t) override {
    for (size_t i = 0; i < count && i < sensors_.size(); ++i) {
      std::string_view text;
      Reading reading;
      const Sensor &sensor = sensors_[i];
      if (files_[i].read(buffer_, sizeof buffer_, &text)) {
        reading = readText(sensor, text);
      } else {
        // Why, as the tree tells it (gone, no longer a regular file, too
        // long), and a scan at the next read.
        stale_ = true;
        reading = readSensor(*tree_, sensor);
      }
      values[i] = reading.ok ? Value{true, reading.millidegrees}
                             : Value{false, 0, problems_.keep(reading.problem)};
    }
  }

 private:
  // The problems' texts, kept for as long as the values point to them.
  struct Problems {
    std::map<std::string, int> texts;
    const char *keep(const std::string &text) {
      return texts.emplace(text, 0).first->first.c_str();
    }
  };
  const Tree *tree_ = nullptr;
  std::vector<Sensor> sensors_;
  std::vector<KeptFile> files_;
  char buffer_[Tree::kMaxFile + 1];
  Problems problems_;
};

}  // namespace

std::int64_t clockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char *valueText(const Metric &metric, std::int64_t value, char *buffer,
                      size_t size) {
  if (metric.shape == Shape::Flag) return value != 0 ? "on" : "off";
  if (metric.shape == Shape::Time) {
    isoTime(value / 1000, buffer, size);
    return buffer;
  }
  const bool negative = value < 0;
  const std::int64_t magnitude = negative ? -value : value;
  const std::int64_t fraction = magnitude % 1000;
  int n = std::snprintf(buffer, size, "%s%lld", negative ? "-" : "",
                        static_cast<long long>(magnitude / 1000));
  if (fraction != 0 && n > 0 && static_cast<size_t>(n) < size) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(fraction));
    size_t end = 3;
    while (digits[end - 1] == '0') --end;
    digits[end] = '\0';
    std::snprintf(buffer + n, size - static_cast<size_t>(n), ".%s", digits);
  }
  return buffer;
}

int defaultId(const std::string &name, const bool (&taken)[256]) {
  // FNV-1a: the same name gives the same ID on every board and at every
  // start, whatever else was found first.
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  int id = static_cast<int>(hash % 255) + 1;
  for (int tries = 0; tries < 255 && taken[id]; ++tries) id = id % 255 + 1;
  return taken[id] ? 0 : id;
}

Monitor::Monitor(const Tree &tree, const std::string &configFile, long threshold)
    : tree_(tree) {
  readIni(configFile);
  addGroup(GroupId::Temperature, std::make_unique<TemperatureGroup>(), threshold);
}

Monitor::Monitor(const Tree &tree, const Settings &settings) : tree_(tree) {
  readIni(settings.configFile);
  BoardOptions options;
  options.mounts = settings.mounts;
  options.interfaces = settings.interfaces;
  options.shareThreshold =
      settings.groups[static_cast<size_t>(GroupId::Memory)].threshold;
  for (size_t i = 0; i < kGroupCount; ++i) {
    const GroupSettings &group = settings.groups[i];
    if (!group.enabled) continue;
    const auto id = static_cast<GroupId>(i);
    if (id == GroupId::Disk) options.shareThreshold = group.threshold;
    std::unique_ptr<Group> reader = id == GroupId::Temperature
                                        ? std::make_unique<TemperatureGroup>()
                                        : makeGroup(id, options);
    addGroup(id, std::move(reader), group.threshold);
  }
}

Monitor::~Monitor() = default;

void Monitor::addGroup(GroupId id, std::unique_ptr<Group> reader,
                       std::int64_t threshold) {
  GroupState group;
  group.id = id;
  group.reader = std::move(reader);
  group.threshold = threshold;
  groups_.push_back(std::move(group));
}

void Monitor::readIni(const std::string &configFile) {
  reserved_[0] = true;  // the device's own UID
  if (configFile.empty()) return;
  constexpr std::string_view kPrefix = "sensor:";
  // An ID pinned in the file is kept for its sensor, also while that
  // sensor is absent: no other takes it by default meanwhile.
  for (int n = 0; n < 4096; ++n) {
    char section[512];
    if (ini_getsection(n, section, sizeof section, configFile.c_str()) == 0) break;
    const std::string_view name(section);
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string key(name.substr(kPrefix.size()));
    if (given_.count(key) != 0) continue;
    Renamed given = renamed(configFile, key);
    if (given.id != 0 && reserved_[given.id]) {
      xapLog(XAP_LOG_WRN, "Sensor %s: ID %02X is given to another sensor in %s",
             key.c_str(), static_cast<unsigned>(given.id), configFile.c_str());
      given.id = 0;
    }
    if (given.id != 0) reserved_[given.id] = true;
    given_[key] = given;
  }
}

SensorEndpoint *Monitor::find(const std::string &key) {
  for (SensorEndpoint &endpoint : endpoints_)
    if (endpoint.key == key) return &endpoint;
  return nullptr;
}

bool Monitor::add(const Found &found, size_t group) {
  if (endpoints_.size() >= kMaxEndpoints) {
    if (!fullLogged_)
      xapLog(XAP_LOG_WRN, "More than %zu sensors: %s and any further ones left out",
             kMaxEndpoints, found.name.c_str());
    fullLogged_ = true;
    return false;
  }
  SensorEndpoint endpoint;
  endpoint.key = found.name;
  endpoint.metric = found.metric;
  endpoint.group = group;
  endpoint.file = found.file;
  const auto pinned = given_.find(found.name);
  const Renamed given = pinned != given_.end() ? pinned->second : Renamed{};
  endpoint.id = given.id != 0 ? given.id : defaultId(found.name, reserved_);
  if (endpoint.id == 0) {
    // Every ID is an endpoint's or pinned by id= for a sensor not found.
    xapLog(XAP_LOG_WRN, "Sensor %s left out: every ID is taken, by a sensor or by id=",
           found.name.c_str());
    return false;
  }
  reserved_[endpoint.id] = true;
  // Two endpoints of one device never share a name: the later one keeps
  // its default, or, when that is taken too, adds its ID.
  const auto taken = [this](const std::string &name) {
    for (const SensorEndpoint &other : endpoints_)
      if (other.name == name) return true;
    return false;
  };
  endpoint.name = given.name.empty() ? found.name : given.name;
  if (taken(endpoint.name)) {
    xapLog(XAP_LOG_WRN, "Sensor %s: the name %s is taken; it keeps its own",
           found.name.c_str(), endpoint.name.c_str());
    endpoint.name = found.name;
    if (taken(endpoint.name)) {
      char suffix[4];
      std::snprintf(suffix, sizeof suffix, "-%02X", static_cast<unsigned>(endpoint.id));
      endpoint.name += suffix;
    }
  }
  xapLog(XAP_LOG_NTC, "Sensor %s (ID %02X) reads %s", endpoint.name.c_str(),
         static_cast<unsigned>(endpoint.id), escaped(found.file).c_str());
  endpoints_.push_back(std::move(endpoint));
  return true;
}

void Monitor::update(SensorEndpoint &endpoint, const Value &value) {
  if (value.ok) {
    if (!endpoint.problem.empty()) {
      char text[64];
      xapLog(XAP_LOG_NTC, "Sensor %s reads again: %s", endpoint.name.c_str(),
             valueText(*endpoint.metric, value.value, text, sizeof text));
      endpoint.problem.clear();
    }
    endpoint.known = true;
    endpoint.value = value.value;
    return;
  }
  endpoint.known = false;
  // A value not there yet (a rate's first sample) is no fault.
  if (value.problem == nullptr) return;
  // Logged when it goes wrong, not at every read while it stays wrong.
  if (endpoint.problem.empty())
    xapLog(XAP_LOG_WRN, "Sensor %s: %s (%s), its value is unknown", endpoint.name.c_str(),
           value.problem, escaped(endpoint.file).c_str());
  if (endpoint.problem != value.problem) endpoint.problem = value.problem;
}

void Monitor::scan(size_t g, Poll *result) {
  GroupState &group = groups_[g];
  group.found.clear();
  group.reader->scan(tree_, &group.found);
  // What the group had and did not find again is gone.
  std::vector<bool> seen(endpoints_.size(), false);
  group.endpointOf.assign(group.found.size(), kMaxEndpoints);
  for (size_t i = 0; i < group.found.size(); ++i) {
    const Found &found = group.found[i];
    SensorEndpoint *endpoint = find(found.name);
    if (endpoint != nullptr && endpoint->group != g) continue;  // another group's
    if (endpoint == nullptr) {
      if (!add(found, g)) continue;
      seen.push_back(false);
      result->added.push_back(endpoints_.size() - 1);
      endpoint = &endpoints_.back();
    }
    endpoint->file = found.file;  // the same probe, perhaps in another file
    const auto at = static_cast<size_t>(endpoint - endpoints_.data());
    seen[at] = true;
    group.endpointOf[i] = at;
  }
  for (size_t i = 0; i < endpoints_.size(); ++i)
    if (endpoints_[i].group == g && !seen[i])
      update(endpoints_[i], Value{false, 0, "gone"});
  group.values.assign(group.found.size(), Value{});
}

Monitor::Poll Monitor::poll(size_t group) {
  return poll(group, clockMs(CLOCK_MONOTONIC), clockMs(CLOCK_REALTIME));
}

Monitor::Poll Monitor::poll(size_t g, std::int64_t now, std::int64_t wall) {
  Poll result;
  poll(g, now, wall, &result);
  return result;
}

void Monitor::poll(size_t g, std::int64_t now, std::int64_t wall, Poll *pass) {
  Poll &result = *pass;
  if (g >= groups_.size()) return;
  GroupState &group = groups_[g];
  if (group.polls > 0) group.reader->check();
  if (group.polls == 0 || group.reader->stale()) scan(g, &result);
  ++group.polls;
  group.reader->read(group.values.data(), group.values.size(), now, wall);
  for (size_t i = 0; i < group.values.size(); ++i) {
    if (group.endpointOf[i] == kMaxEndpoints) continue;
    SensorEndpoint &endpoint = endpoints_[group.endpointOf[i]];
    const Value &value = group.values[i];
    endpoint.threshold = value.threshold >= 0 ? value.threshold : group.threshold;
    update(endpoint, value);
  }
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    SensorEndpoint &endpoint = endpoints_[i];
    if (endpoint.group != g) continue;
    const std::int64_t moved = endpoint.value - endpoint.announcedValue;
    const bool beyond =
        endpoint.known && (moved < 0 ? -moved : moved) > endpoint.threshold;
    if (!endpoint.announced || endpoint.known != endpoint.announcedKnown || beyond)
      result.announce.push_back(i);
  }
}

void Monitor::announced(size_t i) {
  SensorEndpoint &endpoint = endpoints_.at(i);
  endpoint.announced = true;
  endpoint.announcedKnown = endpoint.known;
  endpoint.announcedValue = endpoint.value;
}

}  // namespace xapsensors
