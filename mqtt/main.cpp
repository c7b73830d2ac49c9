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
#include "broker_address.h"
#include "common/cli.h"
#include "connection.h"
#include "link.h"
#include "own_device.h"
#include "settings.h"
#include "xap/xap.h"

#include <cstdio>
#include <memory>

namespace {

// The default UID is FF3HHH00, HHH the host's digits (hostDigits); an
// INI file without -u gives FF + its uid= + 00.
constexpr char kToolCode = '3';

}  // namespace

int main(int argc, char *argv[]) {
  xaptools::setProgramName("xap-mqtt");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const xapmqtt::Settings settings = xapmqtt::readSettings(argc, argv);

  // -u wins over the INI file's identity.
  xaptools::EndpointOptions endpoint;
  endpoint.uid = settings.uid;
  if (settings.uid.empty()) endpoint.iniFile = settings.configFile;
  endpoint.interfaceName = settings.interfaceName;
  xaptools::startEndpoint(endpoint, "xap-mqtt", "xap.mqtt", kToolCode);

  // The link, when there is one, is offered each message before the
  // bridge.
  xapmqtt::Connection connection(settings);
  xapmqtt::Bridge bridge(settings, connection);
  std::unique_ptr<xapmqtt::Link> link;
  if (settings.link.enabled) {
    link = std::make_unique<xapmqtt::Link>(settings.link, connection);
    connection.addUser(link.get());
    if (!link->start()) return xaptools::kCannotStart;
  }
  // The bridge's own device sees Home Assistant's status before the
  // bridge takes it.
  xapmqtt::OwnDevice own(settings, connection, bridge, link.get());
  connection.addUser(&own);
  connection.addUser(&bridge);
  if (!own.start() || !bridge.start() || !connection.start())
    return xaptools::kCannotStart;
  xapLog(XAP_LOG_NTC, "%s UID %s bridging to %s as %s/%s", xapGetSource(), xapGetUID(),
         xapmqtt::brokerText(settings.brokerHost, settings.brokerPort).c_str(),
         settings.prefix.c_str(), settings.bridgeId.c_str());
  xapProcess();
  if (link != nullptr) link->stop();
  own.stop();
  connection.stop();
  return xaptools::kDone;
}
