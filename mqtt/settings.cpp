#include "settings.h"

#include "common/cli.h"
#include "convert.h"
#include "xap/ini.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <unistd.h>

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

constexpr const char *kUsage =
    "Usage: xap-mqtt [options]\n"
    "Bridges xAP and MQTT: every xAP message received is published as JSON\n"
    "on PREFIX/BRIDGE/src/SOURCE, and JSON published on PREFIX/BRIDGE/send\n"
    "or PREFIX/BRIDGE/src/TARGET/set is sent as an xAP message.\n"
    "\n"
    "  -b, --broker HOST[:PORT] MQTT broker (default localhost:1883)\n"
    "  -c, --config FILE        settings from section [xap-mqtt] of FILE\n"
    "  -p, --prefix PREFIX      topic prefix (default xap)\n"
    "  -n, --bridge-id ID       bridge id in every topic (default HOSTNAME-HHH,\n"
    "                           HHH as in the default UID)\n"
    "  -q, --queue N            messages kept while the broker is away\n"
    "                           (default 1000), and handed to a slow broker\n"
    "                           and not yet written\n"
    "      --max-sources N      sources tracked, at most (default 1000)\n"
    "      --max-endpoints N    BSC endpoints tracked, at most (default 4000)\n"
    "      --discovery-prefix PREFIX\n"
    "                           Home Assistant's discovery prefix\n"
    "                           (default homeassistant)\n"
    "      --no-discovery       publish no discovery configs\n"
    "      --link               join this xAP network to those of the other\n"
    "                           linked bridges: datagrams as they are on\n"
    "                           PREFIX/BRIDGE/raw\n"
    "      --max-hops N         broadcast what another bridge published when\n"
    "                           its hop, one higher, is at most N (default 4)\n"
    "      --link-class PATTERN publish only classes that match a pattern\n"
    "      --link-source PATTERN\n"
    "                           publish only sources that match a pattern\n"
    "  -u, --uid UID            xAP UID of 8 characters (default FF3HHH00,\n"
    "                           HHH: from the interface address and machine id, or\n"
    "                           uid=4 hex digits from the INI file)\n"
    "  -i, --interface IF       network interface (default eth0)\n"
    "  -d, --debug LEVEL        log level 0-7 (default 3)\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n"
    "\n"
    "See xap-mqtt(1) for the topics, the payloads and the INI settings.\n";

std::string iniText(const char *key, const std::string &fallback,
                    const std::string &file) {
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
  const bool stored = raw.compare(0, kPasswordTag.size(), kPasswordTag) == 0;
  const size_t length = stored ? raw.size() - kPasswordTag.size() : raw.size();
  if (length > kPasswordMax) {
    xapLog(XAP_LOG_ERR,
           "The password in %s is %zu characters long; at most %zu are kept",
           file.c_str(), length, kPasswordMax);
    std::exit(xaptools::kCannotStart);
  }
  if (raw.empty()) return;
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
  if (access(file.c_str(), R_OK) != 0) {
    xapLogErrno(XAP_LOG_ERR, "Cannot read the settings file %s", file.c_str());
    std::exit(xaptools::kCannotStart);
  }
  const std::string broker = iniText("broker", "", file);
  if (!broker.empty() && !splitBroker(broker, &s->brokerHost, &s->brokerPort)) {
    xapLog(XAP_LOG_ERR, "Bad broker '%s' in %s", broker.c_str(), file.c_str());
    std::exit(xaptools::kCannotStart);
  }
  s->brokerPort = static_cast<int>(
      ini_getl(kSection, "port", s->brokerPort, file.c_str()));
  s->user = iniText("user", s->user, file);
  s->clientId = iniText("client_id", s->clientId, file);
  s->bridgeId = iniText("bridge_id", s->bridgeId, file);
  s->prefix = iniText("prefix", s->prefix, file);
  s->caFile = iniText("cafile", s->caFile, file);
  s->certFile = iniText("certfile", s->certFile, file);
  s->keyFile = iniText("keyfile", s->keyFile, file);
  s->interfaceName = iniText("interface", s->interfaceName, file);
  s->queue = static_cast<int>(ini_getl(kSection, "queue", s->queue, file.c_str()));
  s->discovery = ini_getl(kSection, "discovery", 1, file.c_str()) != 0;
  s->discoveryPrefix = iniText("discovery_prefix", s->discoveryPrefix, file);
  s->maxSources = static_cast<int>(
      ini_getl(kSection, "max_sources", s->maxSources, file.c_str()));
  s->maxEndpoints = static_cast<int>(
      ini_getl(kSection, "max_endpoints", s->maxEndpoints, file.c_str()));
  s->keepalive = static_cast<int>(
      ini_getl(kSection, "keepalive", s->keepalive, file.c_str()));
  readLinkIni(file, &s->link);
  readPassword(s);
}

}  // namespace

bool splitBroker(const std::string &text, std::string *host, int *port) {
  const size_t colon = text.rfind(':');
  std::string name = text.substr(0, colon);
  if (colon != std::string::npos) {
    long number = 0;
    if (!xap::readNumber(text.c_str() + colon + 1, 1, 65535, &number)) return false;
    *port = static_cast<int>(number);
  }
  if (name.empty()) return false;
  *host = name;
  return true;
}

Settings readSettings(int argc, char *argv[]) {
  static const option kOwn[] = {
      {"broker", required_argument, nullptr, 'b'},
      {"config", required_argument, nullptr, 'c'},
      {"prefix", required_argument, nullptr, 'p'},
      {"bridge-id", required_argument, nullptr, 'n'},
      {"queue", required_argument, nullptr, 'q'},
      {"discovery-prefix", required_argument, nullptr, 'D'},
      {"no-discovery", no_argument, nullptr, 'N'},
      {"max-sources", required_argument, nullptr, 'S'},
      {"max-endpoints", required_argument, nullptr, 'E'},
      {"link", no_argument, nullptr, kOptLink},
      {"max-hops", required_argument, nullptr, kOptMaxHops},
      {"link-class", required_argument, nullptr, kOptLinkClass},
      {"link-source", required_argument, nullptr, kOptLinkSource},
  };
  static const std::vector<option> kLong = xaptools::longOptions(kOwn, "uidhV");
  // Two passes: the file first, so that the command line wins.
  std::string broker, prefix, bridgeId, configFile, discoveryPrefix;
  xaptools::Endpoint endpoint;
  endpoint.interfaceName.clear();  // empty: the file's, else eth0
  bool noDiscovery = false;
  LinkArguments link;
  long queue = -1, maxSources = -1, maxEndpoints = -1;
  int level = -1;
  int c;
  while ((c = getopt_long(argc, argv, "b:c:p:n:q:u:i:d:hV", kLong.data(), nullptr)) != -1) {
    switch (c) {
      case 'b': broker = optarg; break;
      case 'c': configFile = optarg; break;
      case 'p': prefix = optarg; break;
      case 'n': bridgeId = optarg; break;
      case 'D': discoveryPrefix = optarg; break;
      case 'N': noDiscovery = true; break;
      case 'q':
        queue = xaptools::parseNumber("queue", optarg, 0, 1000000);
        break;
      case 'S':
        maxSources = xaptools::parseNumber("max-sources", optarg, 1, 1000000);
        break;
      case 'E':
        maxEndpoints = xaptools::parseNumber("max-endpoints", optarg, 1, 1000000);
        break;
      default:  // link mode's, then -u, -i, -d, -h, -V and the faults
        if (!linkOption(c, optarg, &link))
          xaptools::endpointOption(c, optarg, kUsage, &endpoint, &level);
    }
  }
  if (optind < argc)
    xaptools::badArguments(std::string("unexpected '") + argv[optind] + "'");
  if (level >= 0) setLoglevel(level);
  const std::string &uid = endpoint.uid;
  const std::string &interfaceName = endpoint.interfaceName;

  Settings s;
  s.logLevel = level;
  s.configFile = configFile;
  if (!configFile.empty()) readIni(&s);
  if (!broker.empty() && !splitBroker(broker, &s.brokerHost, &s.brokerPort))
    xaptools::badArguments("bad broker '" + broker + "', HOST[:PORT] expected");
  if (!prefix.empty()) s.prefix = prefix;
  if (!bridgeId.empty()) s.bridgeId = bridgeId;
  if (!uid.empty()) s.uid = uid;
  if (!interfaceName.empty()) s.interfaceName = interfaceName;
  if (queue >= 0) s.queue = static_cast<int>(queue);
  if (maxSources > 0) s.maxSources = static_cast<int>(maxSources);
  if (maxEndpoints > 0) s.maxEndpoints = static_cast<int>(maxEndpoints);
  if (!discoveryPrefix.empty()) s.discoveryPrefix = discoveryPrefix;
  if (noDiscovery) s.discovery = false;
  applyLinkArguments(link, &s.link);
  // The host's digits too: two hosts of one name are two bridges.
  if (s.bridgeId.empty())
    s.bridgeId = xaptools::hostName() + "-" + xaptools::hostDigits(s.interfaceName);
  if (s.clientId.empty()) s.clientId = "xap-mqtt-" + s.bridgeId;

  if (!validTopicPart(s.prefix, true))
    xaptools::badArguments("bad prefix '" + s.prefix +
                 "': no '+', '#', control characters or empty levels");
  if (!validTopicPart(s.discoveryPrefix, true))
    xaptools::badArguments("bad discovery prefix '" + s.discoveryPrefix +
                 "': no '+', '#', control characters or empty levels");
  if (!validTopicPart(s.bridgeId, false))
    xaptools::badArguments("bad bridge id '" + s.bridgeId +
                 "': one topic level without '+', '#' or '/'");
  if (s.queue < 0) s.queue = 0;
  if (s.maxSources < 1) s.maxSources = 1;
  if (s.maxEndpoints < 1) s.maxEndpoints = 1;
  if (s.keepalive < 5) s.keepalive = 5;
  return s;
}

}  // namespace xapmqtt
