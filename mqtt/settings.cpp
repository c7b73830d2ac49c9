/*
 * Turns the command line and section [xap-mqtt] of an INI file into one Settings. The table
 * kSettings drives nearly all of it: the usage text, the getopt tables, the reading of the file
 * and the storing of values through each row's accessor. readSettings() first collects what the
 * command line gives, then has readIni() fill the settings from the file, and only then stores the
 * collected values over them. The ids derived from other settings and the checks of the topic
 * parts come last, when both inputs are in. A refused value in the file ends the process here, one
 * on the command line goes to xaptools::badArguments().
 */
#include "settings.h"

#include "broker_address.h"

#include "common/cli.h"
#include "convert.h"
#include "xap/fields.h"
#include "xap/ini.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <memory>
#include <vector>

namespace xapmqtt {

namespace {

constexpr const char *kSection = "xap-mqtt";
// What the stored-password scheme keeps (ini.h).
constexpr size_t kPasswordMax = XAP_INI_PASSWORD_MAX;
constexpr std::string_view kPasswordTag = XAP_INI_PASSWORD_TAG;

// Every setting once: its option, INI key, range, default (from
// Settings' own) and usage lines, in the order of the usage text.
enum class Kind {
  Text,      // a text; -c names the INI file itself
  Number,    // a whole number from min to max
  Switch,    // an option alone; in the INI file yes or no
  Patterns,  // an option given again for each; in the INI file a list
  Broker,    // HOST[:PORT]
  Config,    // -c, the INI file
  Endpoint,  // an option every tool reads alike (tools/common/cli.h)
};

// Rows are filled by position, so a field inserted in the middle shifts the values of every row.
// The kind decides which accessor a row must have: Number needs number, Switch needs flag and
// Patterns needs list, since these are called without a null check. Broker and Config have none,
// as their code names the fields of Settings itself. A row with an option also needs its help
// text.
struct Setting {
  const char *option;    // long option, or null: INI key alone
  char letter;           // short option, or 0
  const char *argument;  // in the usage, or null: an option alone
  const char *ini;       // INI key of section [xap-mqtt], or null
  Kind kind;
  long min = 0, max = 0;
  // A number beyond its range in the INI file is taken as the nearest
  // bound rather than refused.
  bool clamp = false;
  const char *what = nullptr;  // a number's name in the command line's errors
  // The usage lines after the option, "{}" for the default.
  const char *help = nullptr;
  // Each accessor returns a pointer into the Settings passed to it, so one row serves both to read
  // a default from a fresh object and to write into the one being filled.
  std::string *(*text)(Settings &) = nullptr;
  int *(*number)(Settings &) = nullptr;
  bool *(*flag)(Settings &) = nullptr;  // a switch sets it to !flagOff
  bool flagOff = false;
  std::vector<std::string> *(*list)(Settings &) = nullptr;
};

// The order matters beyond the usage text: readIni() walks it too, so the port key, in a later row
// than broker, wins over a port given in broker=HOST:PORT. A row without an option is left out of
// the usage and of getopt's tables, one without an INI key is skipped by readIni().
constexpr Setting kSettings[] = {
    {"broker", 'b', "HOST[:PORT]", "broker", Kind::Broker, 0, 0, false, nullptr,
     "MQTT broker (default {})"},
    {"config", 'c', "FILE", nullptr, Kind::Config, 0, 0, false, nullptr,
     "settings from section [xap-mqtt] of FILE"},
    {"prefix", 'p', "PREFIX", "prefix", Kind::Text, 0, 0, false, nullptr,
     "topic prefix (default {})", [](Settings &s) { return &s.prefix; }},
    {"bridge-id", 'n', "ID", "bridge_id", Kind::Text, 0, 0, false, nullptr,
     "bridge id in every topic (default HOSTNAME-MMM,\nMMM: from the machine id)",
     [](Settings &s) { return &s.bridgeId; }},
    {"queue", 'q', "N", "queue", Kind::Number, 0, 1000000, true, "queue",
     "messages kept while the broker is away\n(default {}), and handed to a slow broker\n"
     "and not yet written",
     nullptr, [](Settings &s) { return &s.queue; }},
    {"max-sources", 0, "N", "max_sources", Kind::Number, 1, 1000000, true, "max-sources",
     "sources tracked, at most (default {})", nullptr,
     [](Settings &s) { return &s.maxSources; }},
    {"max-endpoints", 0, "N", "max_endpoints", Kind::Number, 1, 1000000, true,
     "max-endpoints", "BSC endpoints tracked, at most (default {})", nullptr,
     [](Settings &s) { return &s.maxEndpoints; }},
    {"discovery-prefix", 0, "PREFIX", "discovery_prefix", Kind::Text, 0, 0, false, nullptr,
     "Home Assistant's discovery prefix\n(default {})",
     [](Settings &s) { return &s.discoveryPrefix; }},
    {"no-discovery", 0, nullptr, "discovery", Kind::Switch, 0, 0, false, nullptr,
     "publish no discovery configs", nullptr, nullptr,
     [](Settings &s) { return &s.discovery; }, true},
    {"no-json", 0, nullptr, "json", Kind::Switch, 0, 0, false, nullptr,
     "publish no message's JSON on\nPREFIX/BRIDGE/src/ADDRESS (for a bridge that\n"
     "only links sites; availability, states and\nconfigs stay)",
     nullptr, nullptr, [](Settings &s) { return &s.json; }, true},
    {"link", 0, nullptr, "link", Kind::Switch, 0, 0, false, nullptr,
     "join this xAP network to those of the other\nlinked bridges: datagrams as they are on\n"
     "PREFIX/BRIDGE/raw",
     nullptr, nullptr, [](Settings &s) { return &s.link.enabled; }},
    {"max-hops", 0, "N", "max_hops", Kind::Number, 1, xap::kHopMax, false,
     "maximum hop count",
     "broadcast what another bridge published when\nits hop, one higher, is at most N "
     "(default {})",
     nullptr, [](Settings &s) { return &s.link.maxHops; }},
    {"link-class", 0, "PATTERN", "link_class", Kind::Patterns, 0, 0, false, nullptr,
     "publish only classes that match a pattern", nullptr, nullptr, nullptr, false,
     [](Settings &s) { return &s.link.classes; }},
    {"link-source", 0, "PATTERN", "link_source", Kind::Patterns, 0, 0, false, nullptr,
     "publish only sources that match a pattern", nullptr, nullptr, nullptr, false,
     [](Settings &s) { return &s.link.sources; }},
    {"mqtt311", 0, nullptr, "mqtt311", Kind::Switch, 0, 0, false, nullptr,
     "linked: MQTT 3.1.1 only (default MQTT 5, and\n3.1.1 when the broker refuses it)",
     nullptr, nullptr, [](Settings &s) { return &s.link.mqtt311; }},
    {"uid", 'u', "UID", nullptr, Kind::Endpoint, 0, 0, false, nullptr,
     "xAP UID of 8 characters (default FF3HHH00,\nHHH: from the interface address and "
     "machine id, or\nuid=4 hex digits from the INI file)"},
    {"interface", 'i', "IF", "interface", Kind::Endpoint, 0, 0, false, nullptr,
     "network interface (default {})", [](Settings &s) { return &s.interfaceName; }},
    {"debug", 'd', "LEVEL", nullptr, Kind::Endpoint, 0, 0, false, nullptr,
     "log level 0-7 (default 3)"},
    {"help", 'h', nullptr, nullptr, Kind::Endpoint, 0, 0, false, nullptr, "this text"},
    {"version", 'V', nullptr, nullptr, Kind::Endpoint, 0, 0, false, nullptr, "the version"},
    // The INI file's alone.
    {nullptr, 0, nullptr, "port", Kind::Number, 1, 65535, false, nullptr, nullptr, nullptr,
     [](Settings &s) { return &s.brokerPort; }},
    {nullptr, 0, nullptr, "user", Kind::Text, 0, 0, false, nullptr, nullptr,
     [](Settings &s) { return &s.user; }},
    {nullptr, 0, nullptr, "client_id", Kind::Text, 0, 0, false, nullptr, nullptr,
     [](Settings &s) { return &s.clientId; }},
    {nullptr, 0, nullptr, "cafile", Kind::Text, 0, 0, false, nullptr, nullptr,
     [](Settings &s) { return &s.caFile; }},
    {nullptr, 0, nullptr, "certfile", Kind::Text, 0, 0, false, nullptr, nullptr,
     [](Settings &s) { return &s.certFile; }},
    {nullptr, 0, nullptr, "keyfile", Kind::Text, 0, 0, false, nullptr, nullptr,
     [](Settings &s) { return &s.keyFile; }},
    {nullptr, 0, nullptr, "keepalive", Kind::Number, 5, 65535, true, nullptr, nullptr,
     nullptr, [](Settings &s) { return &s.keepalive; }},
};

// The getopt_long value of a setting without a letter.
constexpr int kFirstLong = 300;
// Values from 300 up cannot meet a letter's character code. The row max-sources, at index 5 and
// without a letter, gets 305; readSettings() finds the row again by comparing this value.
int optionValue(size_t index) {
  return kSettings[index].letter != 0 ? kSettings[index].letter
                                      : kFirstLong + static_cast<int>(index);
}

// A setting's default as the usage shows it.
std::string defaultText(const Setting &setting) {
  // A fresh object holds the defaults, so the usage follows them without a second copy. Broker is
  // tested first because it has no accessor; a switch ends at the empty text.
  Settings defaults;
  if (setting.kind == Kind::Broker)
    return brokerText(defaults.brokerHost, defaults.brokerPort);
  if (setting.text != nullptr) return *setting.text(defaults);
  if (setting.number != nullptr) return std::to_string(*setting.number(defaults));
  return "";
}

// The usage: each option at two columns, its lines from the 28th (on a
// line of their own when the option is longer).
std::string usageText() {
  constexpr size_t kColumn = 27;
  std::string usage =
      "Usage: xap-mqtt [options]\n"
      "Bridges xAP and MQTT: every xAP message received is published as JSON\n"
      "on PREFIX/BRIDGE/src/SOURCE, and JSON published on PREFIX/BRIDGE/send\n"
      "or PREFIX/BRIDGE/src/TARGET/set is sent as an xAP message.\n"
      "\n";
  for (const Setting &setting : kSettings) {
    if (setting.option == nullptr) continue;
    std::string line = setting.letter != 0 ? std::string("  -") + setting.letter + ", "
                                           : std::string("      ");
    line += std::string("--") + setting.option;
    if (setting.argument != nullptr) line += std::string(" ") + setting.argument;
    // "  -b, --broker HOST[:PORT]" is 26 characters and gets one space; "      --discovery-prefix
    // PREFIX" is 31, so its help starts on the next line.
    line += line.size() < kColumn ? std::string(kColumn - line.size(), ' ')
                                  : "\n" + std::string(kColumn, ' ');
    std::string help = setting.help;
    // The default goes in before the lines are indented, and only the first "{}" of a help text is
    // replaced.
    if (const size_t at = help.find("{}"); at != std::string::npos)
      help.replace(at, 2, defaultText(setting));
    // Every further line of the help is indented to the same column. The search goes on right
    // after the newline just handled, over the spaces put in, so it cannot find that newline
    // again.
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
      help.insert(at + 1, std::string(kColumn, ' '));
    usage += line + help + "\n";
  }
  return usage + "\nSee xap-mqtt(1) for the topics, the payloads and the INI settings.\n";
}

// A list of patterns in an INI value: separated by spaces or commas.
std::vector<std::string> splitPatterns(const std::string &text) {
  std::vector<std::string> patterns;
  std::string current;
  // The space added at the end closes the last pattern. With "a, b" the comma stores a, the space
  // after it finds nothing collected, and the added space stores b.
  for (const char c : text + ' ') {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!current.empty()) patterns.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return patterns;
}

// Callers rely on this not returning: the code after a failed check goes on as if the value were
// good, such as the cast of a number to int.
[[noreturn]] void badIni(const std::string &why) {
  xapLog(XAP_LOG_ERR, "%s", why.c_str());
  std::exit(xaptools::kCannotStart);
}

std::string iniText(const char *key, const std::string &fallback,
                    const std::string &file) {
  // The buffer limits a value to 511 characters and the terminating null.
  char buffer[512];
  ini_gets(kSection, key, fallback.c_str(), buffer, sizeof buffer, file.c_str());
  return buffer;
}

// The password through the stored-password scheme, which rewrites a plain
// one in its scrambled form. A password longer than the scheme keeps is
// refused rather than cut.
void readPassword(Settings *settings) {
  const std::string &file = settings->configFile;
  const std::string raw = iniText("password", "", file);
  // The tag marks a password already in its stored form. It is taken off before the length is
  // compared, so that the limit applies to the password's own characters in either form.
  const bool stored = raw.compare(0, kPasswordTag.size(), kPasswordTag) == 0;
  const size_t length = stored ? raw.size() - kPasswordTag.size() : raw.size();
  if (length > kPasswordMax) {
    xapLog(XAP_LOG_ERR,
           "The password in %s is %zu characters long; at most %zu are kept",
           file.c_str(), length, kPasswordMax);
    std::exit(xaptools::kCannotStart);
  }
  if (raw.empty()) return;
  // The returned text is owned here and released with std::free on return, after it has been
  // copied into the settings.
  std::unique_ptr<char, decltype(&std::free)> password(
      getINIPassword(kSection, "password", file.c_str()), &std::free);
  if (password == nullptr) {
    xapLog(XAP_LOG_ERR, "Could not read the password from %s", file.c_str());
    std::exit(xaptools::kCannotStart);
  }
  settings->password = password.get();
}

void readIni(Settings *s) {
  const std::string &file = s->configFile;
  // Tested before any key is read, so that a wrong path given with -c stops the start instead of
  // passing for a file without settings.
  if (access(file.c_str(), R_OK) != 0) {
    xapLogErrno(XAP_LOG_ERR, "Cannot read the settings file %s", file.c_str());
    std::exit(xaptools::kCannotStart);
  }
  for (const Setting &setting : kSettings) {
    if (setting.ini == nullptr) continue;
    const std::string value = iniText(setting.ini, "", file);
    // An absent key and an empty one look alike here, and both leave the default in place.
    if (value.empty()) continue;
    switch (setting.kind) {
      case Kind::Broker:
        if (!readBrokerAddress(value, &s->brokerHost, &s->brokerPort))
          badIni("Bad broker '" + value + "' in " + file);
        break;
      case Kind::Number: {
        long number = ini_getl(kSection, setting.ini, 0, file.c_str());
        // With clamp, max_sources=0 becomes 1 and queue=2000000 becomes 1000000, so the test below
        // passes. Without it, as for port=70000, the value is refused.
        if (setting.clamp) number = std::clamp(number, setting.min, setting.max);
        if (number < setting.min || number > setting.max)
          badIni("Bad " + std::string(setting.ini) + " " + std::to_string(number) + " in " +
                 file + ": " + std::to_string(setting.min) + " to " +
                 std::to_string(setting.max) + " expected");
        *setting.number(*s) = static_cast<int>(number);
        break;
      }
      case Kind::Switch: {
        const std::string word = xap::lowerCase(value);
        const bool yes = word == "yes" || word == "true" || word == "on" || word == "1";
        if (!yes && word != "no" && word != "false" && word != "off" && word != "0")
          badIni("Bad " + std::string(setting.ini) + " '" + word + "' in " + file +
                 ": yes or no expected");
        // The key names the setting itself (discovery=no), where an
        // option may name its opposite (--no-discovery).
        *setting.flag(*s) = yes;
        break;
      }
      case Kind::Patterns:
        // A value of separators alone, such as a single comma, gives no pattern and leaves the
        // list as it was.
        if (std::vector<std::string> patterns = splitPatterns(value); !patterns.empty())
          *setting.list(*s) = patterns;
        break;
      // Reached by the Text rows and by interface, the one Endpoint row that has an INI key.
      default:
        if (setting.text != nullptr) *setting.text(*s) = value;
    }
  }
  // The password has no row in the table, hence no option and no line in the usage; it is read
  // apart from the loop.
  readPassword(s);
}

}  // namespace

// The caller gets a complete Settings by value. The order inside is fixed: parse, set the log
// level, read the file, store the command line's values, derive the ids, check the topic parts.
Settings readSettings(int argc, char *argv[]) {
  static const std::string kUsage = usageText();
  // Built once. The names in it point at the literals of kSettings, which outlive every call.
  // Endpoint rows are not added here; their letters go to xaptools::longOptions() instead.
  static const std::vector<option> kLong = [] {
    std::vector<option> own;
    std::string endpointLetters;
    for (size_t i = 0; i < std::size(kSettings); ++i) {
      const Setting &setting = kSettings[i];
      if (setting.option == nullptr) continue;
      if (setting.kind == Kind::Endpoint) {
        endpointLetters += setting.letter;
        continue;
      }
      own.push_back({setting.option, setting.argument != nullptr ? required_argument
                                                                 : no_argument,
                     nullptr, optionValue(i)});
    }
    return xaptools::longOptions(own, endpointLetters);
  }();
  // A colon after a letter tells getopt that it takes an argument; the table above gives
  // "b:c:p:n:q:u:i:d:hV".
  static const std::string kShort = [] {
    std::string letters;
    for (const Setting &setting : kSettings)
      if (setting.letter != 0)
        letters += std::string(1, setting.letter) + (setting.argument != nullptr ? ":" : "");
    return letters;
  }();
  // Two passes: the file first, so that the command line wins; what the
  // command line gives, by setting, checked as it is read.
  std::vector<std::string> given[std::size(kSettings)];
  std::string configFile;
  xaptools::EndpointOptions endpoint;
  endpoint.interfaceName.clear();  // empty: the file's, else eth0
  int level = -1;
  int c;
  while ((c = getopt_long(argc, argv, kShort.c_str(), kLong.data(), nullptr)) != -1) {
    size_t i = 0;
    // Finds the row behind getopt's value. An unknown option comes back as '?', which no row has,
    // so the search runs to the end and the branch below takes it.
    while (i < std::size(kSettings) &&
           (kSettings[i].option == nullptr || optionValue(i) != c))
      ++i;
    if (i == std::size(kSettings) || kSettings[i].kind == Kind::Endpoint) {
      // -u, -i, -d, -h, -V and the faults
      xaptools::endpointOption(c, optarg, kUsage.c_str(), &endpoint, &level);
      continue;
    }
    const Setting &setting = kSettings[i];
    const std::string value = optarg != nullptr ? optarg : "";
    if (setting.kind == Kind::Number) {
      // Kept as the text of the parsed number, so std::stol() further down reads back what
      // std::to_string() wrote. The clamp flag plays no part on the command line.
      given[i].push_back(
          std::to_string(xaptools::parseNumber(setting.what, optarg, setting.min, setting.max)));
      continue;
    }
    if (setting.kind == Kind::Patterns && !xaptools::isVisibleText(value))
      xaptools::badArguments("the pattern '" + value +
                             "' must be visible characters without spaces");
    if (setting.kind == Kind::Config) configFile = value;
    // A switch has no argument and stores an empty text; that entry alone tells the second pass
    // that the option was given.
    given[i].push_back(value);
  }
  if (optind < argc)
    xaptools::badArguments(std::string("unexpected '") + argv[optind] + "'");
  // Set before the file is read, so that the messages of readIni() already follow it. Without -d
  // the level stays -1 and nothing is set here.
  if (level >= 0) setLoglevel(level);

  Settings s;
  s.logLevel = level;
  s.configFile = configFile;
  if (!configFile.empty()) readIni(&s);
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    const Setting &setting = kSettings[i];
    if (given[i].empty()) continue;
    // Of an option given several times the last one counts, as in "-p a -p b", which gives b.
    // Patterns take the whole list instead.
    const std::string &value = given[i].back();
    switch (setting.kind) {
      case Kind::Broker:
        if (!value.empty() && !readBrokerAddress(value, &s.brokerHost, &s.brokerPort))
          xaptools::badArguments("bad broker '" + value + "', HOST[:PORT] expected");
        break;
      case Kind::Number:
        *setting.number(s) = static_cast<int>(std::stol(value));
        break;
      // For --no-discovery flagOff is true and the setting becomes false; for --link it is false
      // and the setting becomes true.
      case Kind::Switch:
        *setting.flag(s) = !setting.flagOff;
        break;
      case Kind::Patterns:  // the command line's replace the file's
        *setting.list(s) = given[i];
        break;
      case Kind::Text:
        // An empty argument, as in -p "", leaves the value from the file or the default; -b does
        // the same.
        if (!value.empty()) *setting.text(s) = value;
        break;
      default:
        break;
    }
  }
  if (!endpoint.uid.empty()) s.uid = endpoint.uid;
  // Settled before the bridge id, whose default is made from the interface name.
  if (!endpoint.interfaceName.empty()) s.interfaceName = endpoint.interfaceName;
  // The host's digits too: two hosts of one name are two bridges.
  if (s.bridgeId.empty()) s.bridgeId = xaptools::hostTag(s.interfaceName);
  // Needs the final bridge id, so it has to follow the line above.
  if (s.clientId.empty()) s.clientId = "xap-mqtt-" + s.bridgeId;

  // Checked only now, so that the same rules hold for a default, a value from the file, one from
  // the command line and the derived bridge id. The two prefixes may span several levels, the
  // bridge id is a single one.
  if (!validTopicPart(s.prefix, true))
    xaptools::badArguments("bad prefix '" + s.prefix +
                 "': no '+', '#', control characters or empty levels");
  if (!validTopicPart(s.discoveryPrefix, true))
    xaptools::badArguments("bad discovery prefix '" + s.discoveryPrefix +
                 "': no '+', '#', control characters or empty levels");
  if (!validTopicPart(s.bridgeId, false))
    xaptools::badArguments("bad bridge id '" + s.bridgeId +
                 "': one topic level without '+', '#' or '/'");
  return s;
}

}  // namespace xapmqtt
