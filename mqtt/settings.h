// The bridge's settings: defaults, then the INI file, then the command
// line, each later one winning.
#pragma once

#include "link_settings.h"

#include <string>

namespace xapmqtt {

struct Settings {
  std::string brokerHost = "localhost";
  int brokerPort = 1883;
  std::string user;
  std::string password;
  std::string clientId;     // default "xap-mqtt-" + bridgeId
  std::string bridgeId;     // default: the host name up to its first dot
  std::string prefix = "xap";
  std::string caFile;       // TLS to the broker when given
  std::string certFile;     // client certificate and key, optional
  std::string keyFile;
  int queue = 1000;         // messages kept while the broker is away
  int maxSources = 1000;    // sources tracked (availability, interval)
  int maxEndpoints = 4000;  // BSC endpoints tracked (state, discovery)
  int keepalive = 30;       // seconds
  bool discovery = true;    // Home Assistant discovery configs
  bool json = true;         // every message's JSON on BASE/src/ADDRESS
  std::string discoveryPrefix = "homeassistant";
  std::string uid;          // 8 characters; else from the INI file
  std::string interfaceName = "eth0";
  std::string configFile;
  int logLevel = -1;
  LinkSettings link;        // link mode: sites joined through the broker
};

// Reads the command line and the INI file it names. Bad arguments print
// a line on stderr and end the process with status 2; an unusable INI
// file or password is logged at err and ends it with status 1; -h prints
// the usage and ends it with status 0.
Settings readSettings(int argc, char *argv[]);

}  // namespace xapmqtt
