// xap-mqtt: a bridge between xAP and MQTT.
//
// An xAP device application like any other (port 3639 when no hub runs
// on the host, else a loopback port that its heartbeats announce), and an
// MQTT client of one broker, both on the one event loop. SIGINT and
// SIGTERM send the stop heartbeat, publish the bridge's "offline" and end
// the program with status 0.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 when it could not start, 2
// for bad arguments.
#include "bridge.h"
#include "settings.h"
#include "xap/xap.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kDefaultUid = "FF00E200";
constexpr const char *kIniDefaultDigits = "00E2";

std::string hostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  name[std::strcspn(name, ".")] = '\0';
  return name;
}

void onXap(void *userData) { static_cast<xapmqtt::Bridge *>(userData)->onXap(); }

}  // namespace

int main(int argc, char *argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const xapmqtt::Settings settings = xapmqtt::readSettings(argc, argv);

  const std::string host = hostName();
  if (!settings.configFile.empty() && settings.uid.empty())
    xapInitFromINI("xap-mqtt", "xap.mqtt", host.c_str(), kIniDefaultDigits,
                   settings.interfaceName.c_str(), settings.configFile.c_str());
  else
    xapInit(("xap.mqtt." + host).c_str(),
            settings.uid.empty() ? kDefaultUid : settings.uid.c_str(),
            settings.interfaceName.c_str());
  if (gXAP == nullptr) {
    std::fputs("xap-mqtt: out of memory\n", stderr);
    return 1;
  }

  xapmqtt::Bridge bridge(settings);
  if (!bridge.start()) return 1;
  // Every message, heartbeats included: an action without filters.
  if (xapAddFilterAction(onXap, nullptr, &bridge) == nullptr) return 1;
  xapLog(XAP_LOG_NTC, "%s UID %s bridging to %s:%d as %s/%s", xapGetSource(),
         xapGetUID(), settings.brokerHost.c_str(), settings.brokerPort,
         settings.prefix.c_str(), settings.bridgeId.c_str());
  xapProcess();
  bridge.stop();
  return 0;
}
