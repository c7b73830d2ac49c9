#include "monitor.h"

#include "xap/ini.h"
#include "xap/xap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace xapsensors {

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
    : tree_(tree), threshold_(threshold) {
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

Endpoint *Monitor::find(const std::string &key) {
  for (Endpoint &endpoint : endpoints_)
    if (endpoint.key == key) return &endpoint;
  return nullptr;
}

bool Monitor::add(const Sensor &sensor) {
  if (endpoints_.size() >= kMaxEndpoints) {
    if (!fullLogged_)
      xapLog(XAP_LOG_WRN, "More than %zu sensors: %s and any further ones left out",
             kMaxEndpoints, sensor.name.c_str());
    fullLogged_ = true;
    return false;
  }
  Endpoint endpoint;
  endpoint.key = sensor.name;
  endpoint.sensor = sensor;
  const auto pinned = given_.find(sensor.name);
  const Renamed given = pinned != given_.end() ? pinned->second : Renamed{};
  endpoint.id = given.id != 0 ? given.id : defaultId(sensor.name, reserved_);
  if (endpoint.id == 0) {
    // Every ID is an endpoint's or pinned by id= for a sensor not found.
    xapLog(XAP_LOG_WRN, "Sensor %s left out: every ID is taken, by a sensor or by id=",
           sensor.name.c_str());
    return false;
  }
  reserved_[endpoint.id] = true;
  // Two endpoints of one device never share a name: the later one keeps
  // its default, or, when that is taken too, adds its ID.
  const auto taken = [this](const std::string &name) {
    for (const Endpoint &other : endpoints_)
      if (other.name == name) return true;
    return false;
  };
  endpoint.name = given.name.empty() ? sensor.name : given.name;
  if (taken(endpoint.name)) {
    xapLog(XAP_LOG_WRN, "Sensor %s: the name %s is taken; it keeps its own",
           sensor.name.c_str(), endpoint.name.c_str());
    endpoint.name = sensor.name;
    if (taken(endpoint.name)) {
      char suffix[4];
      std::snprintf(suffix, sizeof suffix, "-%02X", static_cast<unsigned>(endpoint.id));
      endpoint.name += suffix;
    }
  }
  xapLog(XAP_LOG_NTC, "Sensor %s (ID %02X) reads %s", endpoint.name.c_str(),
         static_cast<unsigned>(endpoint.id), sensor.file.c_str());
  endpoints_.push_back(std::move(endpoint));
  return true;
}

void Monitor::update(Endpoint &endpoint, const Reading &reading) {
  if (reading.ok) {
    if (!endpoint.problem.empty())
      xapLog(XAP_LOG_NTC, "Sensor %s reads again: %s", endpoint.name.c_str(),
             levelText(reading.millidegrees).c_str());
    endpoint.problem.clear();
    endpoint.known = true;
    endpoint.value = reading.millidegrees;
    return;
  }
  // Logged when it goes wrong, not at every read while it stays wrong.
  if (endpoint.problem.empty())
    xapLog(XAP_LOG_WRN, "Sensor %s: %s (%s), its value is unknown", endpoint.name.c_str(),
           reading.problem.c_str(), endpoint.sensor.file.c_str());
  endpoint.problem = reading.problem;
  endpoint.known = false;
}

Monitor::Poll Monitor::poll() {
  Poll result;
  std::vector<bool> found(endpoints_.size(), false);
  for (const Sensor &sensor : findSensors(tree_)) {
    Endpoint *endpoint = find(sensor.name);
    if (endpoint == nullptr) {
      if (!add(sensor)) continue;
      found.push_back(false);
      result.added.push_back(endpoints_.size() - 1);
      endpoint = &endpoints_.back();
    }
    endpoint->sensor = sensor;  // the same probe, perhaps in another file
    found[static_cast<size_t>(endpoint - endpoints_.data())] = true;
    update(*endpoint, readSensor(tree_, sensor));
  }
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    Endpoint &endpoint = endpoints_[i];
    if (!found[i]) update(endpoint, Reading{false, 0, "gone"});
    const bool moved = endpoint.known &&
                       std::labs(endpoint.value - endpoint.announcedValue) > threshold_;
    if (!endpoint.announced || endpoint.known != endpoint.announcedKnown || moved)
      result.announce.push_back(i);
  }
  return result;
}

void Monitor::announced(size_t i) {
  Endpoint &endpoint = endpoints_.at(i);
  endpoint.announced = true;
  endpoint.announcedKnown = endpoint.known;
  endpoint.announcedValue = endpoint.value;
}

}  // namespace xapsensors
