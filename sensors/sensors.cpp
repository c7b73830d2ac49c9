/*
 * Finds the temperature sensors below a root directory and turns their files' text into
 * millidegrees. findSensors gathers thermal zones, then hwmon inputs, then 1-Wire probes, and
 * gives repeated names a number. A reading goes from readSensor, or from a caller that already
 * holds the text, through readText, which picks the parser for the sensor's type and returns
 * either a value or a problem text. Names pass through endpointName, so that they can serve as
 * endpoint names and INI keys.
 */
#include "sensors.h"

#include "xap/text.h"

#include <map>

namespace xapsensors {

namespace {

// Both limits are in millidegrees and are themselves accepted: -273.15 to 1000 degrees.
constexpr long kAbsoluteZero = -273150;
constexpr long kHottest = 1000000;
// A DS18B20's scratchpad before its first conversion.
constexpr long kPowerOn = 85000;
constexpr size_t kNameMax = 32;
// A chip's name and an input's label together, at most.
constexpr size_t kJoinedMax = 56;

constexpr std::string_view kThermal = "sys/class/thermal";
constexpr std::string_view kHwmon = "sys/class/hwmon";
constexpr std::string_view kOneWire = "sys/bus/w1/devices";

// The families of the probes that the kernel's w1_therm driver reads:
// DS18S20, DS1822, DS18B20, DS1825, DS28EA00.
bool isThermometer(std::string_view name) {
  for (const std::string_view family : {"10-", "22-", "28-", "3b-", "42-"})
    if (name.starts_with(family)) return true;
  return false;
}

// Besides the sensors, this collects each zone's resolved directory in zones, which addHwmon needs
// to recognise chips that belong to a zone.
void addThermal(const Tree &tree, std::vector<Sensor> *found,
                std::vector<std::string> *zones) {
  for (const std::string &entry : tree.list(kThermal)) {
    if (!entry.starts_with("thermal_zone")) continue;
    const std::string dir = std::string(kThermal) + "/" + entry;
    const std::string type = label(tree, dir + "/type");
    found->push_back(
        {endpointName(type.empty() ? entry : type), SensorType::Thermal, dir + "/temp"});
    const std::string real = tree.resolved(dir);
    // The closing slash keeps thermal_zone1 from matching as a prefix of thermal_zone10.
    if (!real.empty()) zones->push_back(real + "/");
  }
}

void addHwmon(const Tree &tree, const std::vector<std::string> &zones,
              std::vector<Sensor> *found) {
  for (const std::string &entry : tree.list(kHwmon)) {
    const std::string dir = std::string(kHwmon) + "/" + entry;
    const std::string real = tree.resolved(dir);
    bool ofZone = false;
    for (const std::string &zone : zones) ofZone = ofZone || real.starts_with(zone);
    // A chip whose real path lies inside a zone's directory is left out, since that zone is
    // already listed as a sensor.
    if (real.empty() || ofZone) continue;
    const std::string chip = chipName(tree, dir, entry);
    // temp1_input, temp2_input, ... in the order of their numbers.
    for (const auto &[number, input] : chipInputs(tree, dir, "temp")) {
      const std::string name = label(tree, dir + "/" + input + "_label");
      found->push_back({inputName(chip, name.empty() ? input : name), SensorType::Hwmon,
                        dir + "/" + input + "_input"});
    }
  }
}

void addOneWire(const Tree &tree, std::vector<Sensor> *found) {
  for (const std::string &entry : tree.list(kOneWire)) {
    if (!isThermometer(entry)) continue;
    const std::string dir = std::string(kOneWire) + "/" + entry;
    // w1_slave carries the CRC check; "temperature" alone is the newer
    // kernels' second way of reading the same value. Only looked up: each
    // read of a probe's file makes it convert, which takes 750 ms.
    const bool slave = !tree.resolved(dir + "/w1_slave").empty() ||
                       tree.resolved(dir + "/temperature").empty();
    // With neither file present the path is still w1_slave, so the probe stays listed and its read
    // reports the problem.
    found->push_back({endpointName(entry), SensorType::OneWire,
                      dir + (slave ? "/w1_slave" : "/temperature")});
  }
}

}  // namespace

// Gives the first line of a file, or the whole text if it has no newline. A failed read gives "",
// which callers take as the cue to fall back on the directory's or input's own name.
std::string label(const Tree &tree, const std::string &path) {
  const Tree::Read read = tree.read(path);
  if (read.status != Tree::Status::Ok) return "";
  return read.text.substr(0, read.text.find('\n'));
}

std::string chipName(const Tree &tree, const std::string &dir, const std::string &entry) {
  const std::string chip = label(tree, dir + "/name");
  return endpointName(chip.empty() ? entry : chip);
}

// Keyed by number, so temp2 comes before temp10, unlike in an order by text. For kind "temp",
// "temp1_input" gives 1 -> "temp1"; "temp_input" has no digits and is skipped.
std::map<long, std::string> chipInputs(const Tree &tree, const std::string &dir,
                                       std::string_view kind) {
  constexpr std::string_view kInput = "_input";
  std::map<long, std::string> inputs;
  for (const std::string &file : tree.list(dir)) {
    if (!file.starts_with(kind) || file.size() <= kind.size() + kInput.size() ||
        !file.ends_with(kInput))
      continue;
    long number = 0;
    const std::string_view digits =
        std::string_view(file).substr(kind.size(), file.size() - kind.size() - kInput.size());
    if (!xap::parseWhole(digits, &number)) continue;
    inputs[number] = file.substr(0, file.size() - kInput.size());
  }
  return inputs;
}

// Two names of up to 32 characters and the dot can reach 65, hence the cut to 56. The trimming
// loop relies on chip coming from endpointName, which never starts with '-' or '.', so it stops
// before full is empty.
std::string inputName(const std::string &chip, const std::string &input) {
  std::string full = chip + "." + endpointName(input);
  if (full.size() > kJoinedMax) full.resize(kJoinedMax);
  while (full.back() == '-' || full.back() == '.') full.pop_back();
  return full;
}

std::vector<Sensor> findSensors(const Tree &tree) {
  std::vector<Sensor> found;
  std::vector<std::string> zones;
  // Must run before addHwmon, which reads the zones filled here.
  addThermal(tree, &found, &zones);
  addHwmon(tree, zones, &found);
  addOneWire(tree, &found);
  std::map<std::string, int> seen;
  for (Sensor &sensor : found) {
    // Counts the name before its suffix: three sensors called "cpu" become "cpu", "cpu-2" and
    // "cpu-3", so the numbers depend on the order found.
    const int count = ++seen[sensor.name];
    if (count > 1) {
      sensor.name += '-';
      sensor.name += std::to_string(count);
    }
  }
  return found;
}

Reading readSensor(const Tree &tree, const Sensor &sensor) {
  Reading reading;
  const Tree::Read read = tree.read(sensor.file);
  if (read.status != Tree::Status::Ok) {
    reading.problem = describe(read.status);
    return reading;
  }
  return readText(sensor, read.text);
}

Reading readText(const Sensor &sensor, std::string_view text) {
  Reading reading;
  const bool slave =
      sensor.type == SensorType::OneWire && sensor.file.ends_with("/w1_slave");
  if (slave) {
    reading = readOneWire(text);
  } else if (parseMillidegrees(text, &reading.millidegrees)) {
    reading.ok = true;
  } else {
    reading.problem = "not a temperature";
  }
  // Only 1-Wire probes are refused at exactly 85000; a zone or chip at 85 degrees is a valid
  // reading.
  if (reading.ok && sensor.type == SensorType::OneWire &&
      reading.millidegrees == kPowerOn) {
    reading.ok = false;
    reading.problem = "power-on value 85000, no conversion";
  }
  return reading;
}

// Expects two lines: the first contains "crc=" and ends in " YES", the second holds the value, as
// in "t=21562" for 21.562 degrees.
Reading readOneWire(std::string_view text) {
  Reading reading;
  const size_t end = text.find('\n');
  const std::string_view first = text.substr(0, end);
  if (end == std::string_view::npos || first.find("crc=") == std::string_view::npos) {
    reading.problem = "malformed w1_slave";
    return reading;
  }
  if (first.size() < 4 || first.substr(first.size() - 4) != " YES") {
    reading.problem = "CRC check failed";
    return reading;
  }
  const std::string_view second = text.substr(end + 1);
  const size_t t = second.find("t=");
  // "t=" counts only at the start of the line or after a space, not as the tail of another word.
  if (t == std::string_view::npos || (t > 0 && second[t - 1] != ' ') ||
      !parseMillidegrees(second.substr(t + 2), &reading.millidegrees)) {
    reading.problem = "malformed w1_slave";
    return reading;
  }
  reading.ok = true;
  return reading;
}

// Drops a single trailing newline, and leaves *value untouched when it returns false.
bool parseMillidegrees(std::string_view text, long *value) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  long parsed = 0;
  if (!xap::parseWhole(text, &parsed) || parsed < kAbsoluteZero || parsed > kHottest)
    return false;
  *value = parsed;
  return true;
}

// -1250 gives "-1.25", and 21000 gives "21".
std::string levelText(long millidegrees) {
  const bool negative = millidegrees < 0;
  const long magnitude = negative ? -millidegrees : millidegrees;
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / 1000);
  long fraction = magnitude % 1000;
  if (fraction != 0) {
    // Adding 1000 and dropping the first digit keeps leading zeros: 50 becomes "1050", then "050",
    // then "05".
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

// Each run of other characters inside the label becomes one '-': "CPU Temp (1)" gives
// "cpu-temp-1". A label with nothing usable gives "sensor", so the result is never empty.
std::string endpointName(std::string_view label) {
  std::string name;
  bool gap = false;
  for (const char c : label) {
    const char l = xap::asciiLower(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-') {
      if (gap && !name.empty()) name += '-';
      gap = false;
      name += l;
    } else {
      gap = true;
    }
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  while (!name.empty() && name.front() == '-') name.erase(0, 1);
  // The cut can leave a '-' at the end, so the trim is repeated after it.
  if (name.size() > kNameMax) name.resize(kNameMax);
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name.empty() ? "sensor" : name;
}

std::string escaped(std::string_view text) {
  char buffer[1024];
  xap::BoundedText out(buffer, sizeof buffer);
  out.putEscaped(text, 200);
  return buffer;
}

}  // namespace xapsensors
