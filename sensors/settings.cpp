#include "settings.h"

#include "common/cli.h"
#include "sensors.h"
#include "xap/ini.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace xapsensors {

namespace {

constexpr const char *kSection = "xap-sensors";
constexpr long kMaxInterval = 3600;

constexpr const char *kUsage =
    "Usage: xap-sensors [options]\n"
    "Reports the board's temperatures (thermal zones, hwmon inputs and\n"
    "1-Wire probes) as BSC input endpoints: an event when one moves by more\n"
    "than the threshold, an info when asked.\n"
    "\n"
    "  -c, --config FILE        settings from section [xap-sensors] of FILE,\n"
    "                           names and IDs from its [sensor:NAME] sections\n"
    "      --root DIR           read the kernel's files below DIR (default /)\n"
    "      --interval SECONDS   between two reads, 1 to 3600 (default 30)\n"
    "      --threshold DEGREES  an event when a value moves by more\n"
    "                           (default 0.5)\n"
    "  -u, --uid UID            xAP UID of 8 characters ending in 00\n"
    "                           (default FF4HHH00, HHH: this host's digits,\n"
    "                           or uid=4 hex digits from FILE)\n"
    "  -i, --interface IF       network interface (default eth0)\n"
    "  -d, --debug LEVEL        log level 0-7 (default 3)\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n"
    "\n"
    "See xap-sensors(1) for the endpoints, their names and the INI file.\n";

enum : int { kOptRoot = 256, kOptInterval, kOptThreshold };

std::string iniText(const char *section, const char *key, const std::string &file) {
  char buffer[512];
  ini_gets(section, key, "", buffer, sizeof buffer, file.c_str());
  return buffer;
}

[[noreturn]] void badFile(const std::string &file, const char *key,
                          const std::string &value) {
  xapLog(XAP_LOG_ERR, "Bad %s '%s' in %s", key, value.c_str(), file.c_str());
  std::exit(xaptools::kCannotStart);
}

void readIni(Settings *s) {
  const std::string &file = s->configFile;
  if (access(file.c_str(), R_OK) != 0) {
    xapLogErrno(XAP_LOG_ERR, "Cannot read the settings file %s", file.c_str());
    std::exit(xaptools::kCannotStart);
  }
  if (const std::string root = iniText(kSection, "root", file); !root.empty())
    s->root = root;
  if (const std::string name = iniText(kSection, "interface", file); !name.empty())
    s->interfaceName = name;
  if (const std::string text = iniText(kSection, "interval", file); !text.empty()) {
    long seconds = 0;
    if (!xap::parseWhole(text, &seconds) || seconds < 1 || seconds > kMaxInterval)
      badFile(file, "interval", text);
    s->interval = static_cast<int>(seconds);
  }
  if (const std::string text = iniText(kSection, "threshold", file); !text.empty())
    if (!parseDegrees(text.c_str(), &s->threshold)) badFile(file, "threshold", text);
}

}  // namespace

bool parseDegrees(const char *text, long *millidegrees) {
  const std::string_view whole(text);
  const size_t dot = whole.find('.');
  const std::string_view units = whole.substr(0, dot);
  std::string_view decimals =
      dot == std::string_view::npos ? std::string_view() : whole.substr(dot + 1);
  long degrees = 0, fraction = 0;
  if (units.empty() || !xap::parseWhole(units, &degrees) || units[0] == '-' ||
      degrees > 100 || decimals.size() > 3 ||
      (dot != std::string_view::npos && decimals.empty()))
    return false;
  if (!decimals.empty()) {
    if (decimals[0] == '-' || !xap::parseWhole(decimals, &fraction)) return false;
    for (size_t i = decimals.size(); i < 3; ++i) fraction *= 10;
  }
  const long value = degrees * 1000 + fraction;
  if (value > 100000) return false;
  *millidegrees = value;
  return true;
}

Renamed renamed(const std::string &configFile, const std::string &defaultName) {
  Renamed result;
  if (configFile.empty()) return result;
  const std::string section = "sensor:" + defaultName;
  if (const std::string name = iniText(section.c_str(), "name", configFile);
      !name.empty())
    result.name = endpointName(name);
  const std::string id = iniText(section.c_str(), "id", configFile);
  if (id.empty()) return result;
  unsigned value = 0;
  const char *end = id.data() + id.size();
  const auto [stop, error] = std::from_chars(id.data(), end, value, 16);
  if (id.size() != 2 || error != std::errc() || stop != end || value == 0) {
    xapLog(XAP_LOG_WRN, "Bad id '%s' in [%s] of %s: two hexadecimal digits, 01 to FF",
           id.c_str(), section.c_str(), configFile.c_str());
    return result;
  }
  result.id = static_cast<int>(value);
  return result;
}

Settings readSettings(int argc, char *argv[]) {
  static const option kOwn[] = {
      {"config", required_argument, nullptr, 'c'},
      {"root", required_argument, nullptr, kOptRoot},
      {"interval", required_argument, nullptr, kOptInterval},
      {"threshold", required_argument, nullptr, kOptThreshold},
  };
  static const std::vector<option> kLong = xaptools::longOptions(kOwn, "uidhV");
  // The file first, so that the command line wins.
  std::string root, configFile;
  xaptools::Endpoint endpoint;
  endpoint.interfaceName.clear();  // empty: the file's, else eth0
  long interval = -1, threshold = -1;
  int level = -1;
  int c;
  while ((c = getopt_long(argc, argv, "c:u:i:d:hV", kLong.data(), nullptr)) != -1) {
    switch (c) {
      case 'c':
        if (*optarg == '\0') xaptools::badArguments("empty settings file name");
        configFile = optarg;
        break;
      case kOptRoot:
        if (*optarg == '\0') xaptools::badArguments("empty root directory");
        root = optarg;
        break;
      case kOptInterval:
        interval = xaptools::parseNumber("interval", optarg, 1, kMaxInterval);
        break;
      case kOptThreshold:
        if (!parseDegrees(optarg, &threshold))
          xaptools::badArguments(std::string("threshold '") + optarg +
                                 "' is not a number of degrees from 0 to 100");
        break;
      default: xaptools::endpointOption(c, optarg, kUsage, &endpoint, &level);
    }
  }
  if (optind < argc)
    xaptools::badArguments(std::string("unexpected '") + argv[optind] + "'");
  // The file's identity is its uid= and its [xap] instance=, which -u
  // would drop: one or the other.
  if (!configFile.empty() && !endpoint.uid.empty())
    xaptools::badArguments("-c takes the identity from the file; drop -u");
  if (!endpoint.uid.empty() && endpoint.uid.compare(6, 2, "00") != 0)
    xaptools::badArguments("the UID '" + endpoint.uid +
                           "' must end in 00: its endpoints take the last two digits");
  if (level >= 0) setLoglevel(level);

  Settings s;
  s.configFile = configFile;
  if (!configFile.empty()) readIni(&s);
  if (!root.empty()) s.root = root;
  if (interval > 0) s.interval = static_cast<int>(interval);
  if (threshold >= 0) s.threshold = threshold;
  if (!endpoint.uid.empty()) s.uid = endpoint.uid;
  if (!endpoint.interfaceName.empty()) s.interfaceName = endpoint.interfaceName;
  return s;
}

}  // namespace xapsensors
