/*
 * Turns the command line and an optional INI file into one Settings value that starts from
 * built-in defaults. readSettings collects the options first, then applies the file, then the
 * collected options, so that precedence doesn't depend on the order of the arguments. Group
 * settings from [GROUP] sections and from --set both go through setGroup, which checks a text
 * before it stores anything; its caller decides how the process ends on a refusal. renamed stands
 * apart from this: it reads one sensor's section of the same file on each call and tolerates a bad
 * ID instead of exiting.
 */
#include "settings.h"

#include "common/cli.h"
#include "sensors.h"
#include "xap/ini.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace xapsensors {

namespace {

constexpr const char *kSection = "xap-sensors";
// Seconds. The --interval option, the file's interval= and setGroup all check against this one
// limit; the usage text and setGroup's message spell out 3600 themselves and must change with it.
constexpr long kMaxInterval = 3600;

constexpr const char *kUsage =
    "Usage: xap-sensors [options]\n"
    "Reports the board's temperatures (thermal zones, hwmon inputs and\n"
    "1-Wire probes) as BSC input endpoints: an event when one moves by more\n"
    "than the threshold, an info when asked.\n"
    "\n"
    "  -c, --config FILE        settings from section [xap-sensors] of FILE,\n"
    "                           groups from its [GROUP] sections, names and\n"
    "                           IDs from its [sensor:NAME] sections\n"
    "      --root DIR           read the kernel's files below DIR (default /)\n"
    "      --interval SECONDS   between two reads of the temperatures, 1 to\n"
    "                           3600 (default 30)\n"
    "      --threshold DEGREES  an event when a temperature moves by more\n"
    "                           (default 0.5)\n"
    "      --set GROUP.KEY=VALUE  a group's enabled= (yes or no), interval=,\n"
    "                           threshold=, disk.mounts=, network.interfaces=;\n"
    "                           GROUP: temperature cpu load clock memory disk\n"
    "                           network wifi uptime fan power environment\n"
    "  -u, --uid UID            xAP UID of 8 characters ending in 00\n"
    "                           (default FF4HHH00, HHH: this host's digits,\n"
    "                           or uid=4 hex digits from FILE)\n"
    "  -i, --interface IF       network interface (default eth0)\n"
    "  -d, --debug LEVEL        log level 0-7 (default 3)\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n"
    "\n"
    "See xap-sensors(1) for the endpoints, their names and the INI file.\n";

// Long options without a short letter start at 256, above any character code, so that
// getopt_long's result can't be confused with a letter or with '?'.
enum : int { kOptRoot = 256, kOptInterval, kOptThreshold, kOptSet };

// The most entries of a list setting, and the largest threshold.
constexpr size_t kMaxListed = 16;
// In thousandths, so one million whole units. Even with a 32-bit long, parseAmount's sum stays in
// range: at most 1000000000 + 999.
constexpr long kMaxThreshold = 1000000000;

// The group of a name, or kGroupCount.
size_t groupIndex(const std::string &name) {
  for (size_t i = 0; i < kGroupCount; ++i)
    if (name == groupName(static_cast<GroupId>(i))) return i;
  return kGroupCount;
}

// readGroups asks each group for all of these, and setGroup refuses a key that doesn't suit the
// group: mounts= under [cpu] ends the start. A new key has to be added both here and in setGroup.
constexpr const char *kGroupKeys[] = {"enabled", "interval", "threshold", "mounts",
                                      "interfaces"};

// The callers take an empty result as "not set" and keep what they had, so an empty value in the
// file can't clear a setting. The buffer limits a value to 511 bytes.
std::string iniText(const char *section, const char *key, const std::string &file) {
  char buffer[512];
  ini_gets(section, key, "", buffer, sizeof buffer, file.c_str());
  return buffer;
}

// Never returns, so callers can use the parsed value straight after the check without an else
// branch.
[[noreturn]] void badFile(const std::string &file, const char *key,
                          const std::string &value) {
  xapLog(XAP_LOG_ERR, "Bad %s '%s' in %s", key, value.c_str(), file.c_str());
  std::exit(xaptools::kCannotStart);
}

// Each group's [GROUP] section of the file.
void readGroups(Settings *s) {
  const std::string &file = s->configFile;
  for (size_t i = 0; i < kGroupCount; ++i) {
    const char *group = groupName(static_cast<GroupId>(i));
    for (const char *key : kGroupKeys) {
      const std::string text = iniText(group, key, file);
      if (text.empty()) continue;
      std::string why;
      if (!setGroup(s, group, key, text, &why))
        badFile(file, (std::string(group) + "." + key).c_str(), text);
    }
  }
}

void readIni(Settings *s) {
  const std::string &file = s->configFile;
  // iniText reports no errors, so without this check an unreadable file would look like one that
  // sets nothing, and the process would run on defaults.
  if (access(file.c_str(), R_OK) != 0) {
    xapLogErrno(XAP_LOG_ERR, "Cannot read the settings file %s", file.c_str());
    std::exit(xaptools::kCannotStart);
  }
  if (const std::string root = iniText(kSection, "root", file); !root.empty())
    s->root = root;
  if (const std::string name = iniText(kSection, "interface", file); !name.empty())
    s->interfaceName = name;
  // interval= and threshold= of the general section are another way to set the temperature group.
  // The threshold here goes through parseDegrees and ends at 100 degrees, while the group's own
  // section allows setGroup's wider range.
  GroupSettings &temperature = s->groups[static_cast<size_t>(GroupId::Temperature)];
  if (const std::string text = iniText(kSection, "interval", file); !text.empty()) {
    long seconds = 0;
    if (!xap::parseWhole(text, &seconds) || seconds < 1 || seconds > kMaxInterval)
      badFile(file, "interval", text);
    temperature.interval = static_cast<int>(seconds);
  }
  if (const std::string text = iniText(kSection, "threshold", file); !text.empty()) {
    long milli = 0;
    if (!parseDegrees(text.c_str(), &milli)) badFile(file, "threshold", text);
    temperature.threshold = milli;
  }
  // Last, so that a value in the temperature group's own section replaces the one just taken from
  // the general section.
  readGroups(s);
}

}  // namespace

std::array<GroupSettings, kGroupCount> defaultGroups() {
  // A GroupId without a line below would keep GroupSettings' own values: enabled, 30 seconds and
  // threshold 0, which makes every change an event.
  std::array<GroupSettings, kGroupCount> groups;
  const auto set = [&groups](GroupId id, int interval, std::int64_t threshold) {
    groups[static_cast<size_t>(id)] = GroupSettings{true, interval, threshold};
  };
  set(GroupId::Temperature, 30, 500);  // 0.5 degrees
  set(GroupId::Cpu, 10, 5000);         // 5 %
  set(GroupId::Load, 30, 100);         // 0.1
  set(GroupId::Clock, 30, 100000);     // 100 MHz
  set(GroupId::Memory, 30, 1000);      // 1 % (and its MiB as far)
  set(GroupId::Disk, 300, 1000);       // 1 % (and its GiB as far)
  set(GroupId::Network, 10, 10000);    // 10 kB/s
  set(GroupId::Wifi, 30, 3000);        // 3 dBm
  set(GroupId::Uptime, 300, 60000);    // a minute
  set(GroupId::Fan, 30, 100000);       // 100 rpm
  set(GroupId::Power, 30, 0);          // flags: every change
  set(GroupId::Environment, 30, 500);  // 0.5 of each one's unit
  return groups;
}

// Works on the text in two whole numbers, with no floating point, so the thousandths are exact:
// "2.5" gives count 2 and fraction 5, padded to 500, hence 2500. Digits are needed on both sides
// of a dot, so ".5" and "2." are refused.
bool parseAmount(const char *text, long max, long *milli) {
  const std::string_view whole(text);
  const size_t dot = whole.find('.');
  const std::string_view units = whole.substr(0, dot);
  const std::string_view decimals =
      dot == std::string_view::npos ? std::string_view() : whole.substr(dot + 1);
  long count = 0, fraction = 0;
  // The sign is looked for in the text, because "-0" as a number would no longer show it.
  // Comparing count with max / 1000 before multiplying keeps count * 1000 from overflowing.
  if (units.empty() || units[0] == '-' || !xap::parseWhole(units, &count) ||
      count > max / 1000 || decimals.size() > 3 ||
      (dot != std::string_view::npos && decimals.empty()))
    return false;
  if (!decimals.empty()) {
    if (decimals[0] == '-' || !xap::parseWhole(decimals, &fraction)) return false;
    // Scales by the number of digits written: "25" has two, so one step makes it 250 thousandths.
    for (size_t i = decimals.size(); i < 3; ++i) fraction *= 10;
  }
  const long value = count * 1000 + fraction;
  // The earlier check covers whole units only. With a max of 100000, "100.5" passes it with count
  // 100 and is stopped here as 100500.
  if (value > max) return false;
  *milli = value;
  return true;
}

// Each branch stores its value only after all its checks, so a false return leaves the settings as
// they were. The key is matched exactly; only the value of enabled ignores case.
bool setGroup(Settings *settings, const std::string &group, const std::string &key,
              const std::string &value, std::string *why) {
  const size_t index = groupIndex(group);
  if (index == kGroupCount) {
    *why = "no group " + group;
    return false;
  }
  GroupSettings &g = settings->groups[index];
  if (key == "enabled") {
    const std::string v = xap::lowerCase(value);
    const bool on = v == "yes" || v == "on" || v == "true" || v == "1";
    if (!on && v != "no" && v != "off" && v != "false" && v != "0") {
      *why = "enabled is yes or no";
      return false;
    }
    g.enabled = on;
    return true;
  }
  if (key == "interval") {
    long seconds = 0;
    if (!xap::parseWhole(value, &seconds) || seconds < 1 || seconds > kMaxInterval) {
      *why = "interval is 1 to 3600 seconds";
      return false;
    }
    g.interval = static_cast<int>(seconds);
    return true;
  }
  if (key == "threshold") {
    long milli = 0;
    if (!parseAmount(value.c_str(), kMaxThreshold, &milli)) {
      *why = "threshold is a number of at most three decimals";
      return false;
    }
    g.threshold = milli;
    return true;
  }
  // These two keys belong to one group each; any other pair of group and key that gets this far is
  // unknown.
  const bool mounts = key == "mounts" && group == "disk";
  if (!mounts && !(key == "interfaces" && group == "network")) {
    *why = "no setting " + group + "." + key;
    return false;
  }
  std::vector<std::string> list;
  size_t at = 0;
  while (at < value.size()) {
    // Without a further blank the entry runs to the end of the text. In "/a  /b" the second blank
    // gives end equal to at, an empty piece that is skipped, so runs of blanks count as one.
    const size_t end = std::min(value.find_first_of(" \t", at), value.size());
    if (end > at) {
      const std::string item = value.substr(at, end - at);
      // Unescaped only after the split, so a blank that unescaping produces stays inside its
      // entry.
      list.push_back(key == "mounts" ? unescapeMount(item) : item);
    }
    at = end + 1;
  }
  for (const std::string &item : list)
    if (mounts && item[0] != '/') {
      *why = "a mount point starts with /";
      return false;
    }
  if (list.size() > kMaxListed) {
    *why = "at most 16 entries";
    return false;
  }
  (mounts ? settings->mounts : settings->interfaces) = list;
  // The new list replaces the old one whole, so --set disk.mounts= drops the file's entries, and
  // an empty value clears the list.
  return true;
}

bool parseDegrees(const char *text, long *millidegrees) {
  return parseAmount(text, 100000, millidegrees);
}

// Name and ID are independent: a bad ID still returns the name. The file is read anew on each
// call.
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
  // from_chars stops at the first character that is no hex digit, so "1G" fails on stop and "1F"
  // gives 31. The length check refuses "5", and "00" is refused because 0 stands for no ID.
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
      {"set", required_argument, nullptr, kOptSet},
  };
  static const std::vector<option> kLong = xaptools::longOptions(kOwn, "uidhV");
  // The file first, so that the command line wins.
  std::string root, configFile;
  xaptools::EndpointOptions endpoint;
  endpoint.interfaceName.clear();  // empty: the file's, else eth0
  // -1 means not given. A threshold of 0 is a valid choice, hence the test for >= 0 further down.
  long interval = -1, threshold = -1;
  std::vector<std::string> sets;
  int level = -1;
  int c;
  while ((c = getopt_long(argc, argv, "c:u:i:d:hV", kLong.data(), nullptr)) != -1) {
    switch (c) {
      case 'c':
        // An empty name would later read as "no file given" and the option would be silently
        // ignored; the same goes for an empty root below.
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
      // Only collected here, since the file has yet to be read; syntax and values are checked when
      // they are applied.
      case kOptSet: sets.emplace_back(optarg); break;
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
  // Before the file is read, so that messages about it already follow the level from -d.
  if (level >= 0) setLoglevel(level);

  Settings s;
  s.configFile = configFile;
  if (!configFile.empty()) readIni(&s);
  if (!root.empty()) s.root = root;
  GroupSettings &temperature = s.groups[static_cast<size_t>(GroupId::Temperature)];
  if (interval > 0) temperature.interval = static_cast<int>(interval);
  if (threshold >= 0) temperature.threshold = threshold;
  // After --interval and --threshold, so --set temperature.interval=5 wins over --interval 60
  // wherever each stands on the command line. Among several --set for one key the last wins.
  for (const std::string &set : sets) {
    // The first dot and the first "=" divide the text, so later ones belong to the value:
    // "disk.mounts=/mnt/a.b" has them at 4 and 11, giving the key "mounts" of 6 characters and the
    // value "/mnt/a.b". A text such as "a=b.c", with the "=" first, is refused.
    const size_t dot = set.find('.');
    const size_t equals = set.find('=');
    // Stays as the message when the form is wrong, since setGroup is then not called; otherwise
    // setGroup puts its own reason here.
    std::string why = "not GROUP.KEY=VALUE";
    if (dot == std::string::npos || equals == std::string::npos || equals < dot ||
        !setGroup(&s, set.substr(0, dot), set.substr(dot + 1, equals - dot - 1),
                  set.substr(equals + 1), &why))
      xaptools::badArguments("--set '" + set + "': " + why);
  }
  if (!endpoint.uid.empty()) s.uid = endpoint.uid;
  if (!endpoint.interfaceName.empty()) s.interfaceName = endpoint.interfaceName;
  return s;
}

}  // namespace xapsensors
