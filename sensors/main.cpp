// xap-sensors: the board's temperatures as BSC input level endpoints.
//
// An xAP device application like any other (port 3639 when no hub runs
// on the host, else a loopback port that its heartbeats announce). A timer
// reads every sensor each interval (monitor.h says what is announced);
// the runtime's BSC layer answers queries and sends the infos and events.
// SIGINT and SIGTERM send the stop heartbeat and end the program with
// status 0.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 when it could not start, 2
// for bad arguments.
#include "common/cli.h"
#include "monitor.h"
#include "settings.h"
#include "tree.h"
#include "xap/bsc.h"
#include "xap/xap.h"

#include <cstdio>
#include <vector>

namespace {

// The default UID is FF4HHH00, HHH the host's digits (xaptools::
// hostDigits); an INI file without -u gives FF + its uid= + 00.
constexpr char kToolCode = '4';

struct Device {
  xapsensors::Monitor &monitor;
  const xapsensors::Settings &settings;
  std::vector<XapBscEndpoint *> endpoints;  // by the monitor's index; null if refused
  bool first = true;
};

// Each interval: new sensors become endpoints, and values that are to be
// announced are set, which sends their events (an endpoint made in this
// pass is announced by its info, with its value, at the end of the pass).
void onTimer(int, void *userData) {
  Device &device = *static_cast<Device *>(userData);
  const xapsensors::Monitor::Poll poll = device.monitor.poll();
  // A board without a sensor the kernel knows of (or a wrong root) is
  // told once; the device keeps looking.
  if (device.first && device.monitor.endpoints().empty())
    xapLog(XAP_LOG_WRN, "No sensors found below %s; looking again every %d s",
           device.settings.root.c_str(), device.settings.interval);
  device.first = false;
  for (const size_t i : poll.added) {
    const xapsensors::Endpoint &endpoint = device.monitor.endpoints()[i];
    XapBscDeclaration declaration{};
    declaration.name = endpoint.name.c_str();
    declaration.id = endpoint.id;
    declaration.direction = XAP_BSC_INPUT;
    declaration.type = XAP_BSC_LEVEL;
    declaration.range = 0;  // a measured value
    declaration.unit = "C";
    declaration.kind = "temperature";
    device.endpoints.resize(i + 1, nullptr);
    device.endpoints[i] = xapBscAddEndpoint(&declaration, nullptr, nullptr);
  }
  for (const size_t i : poll.announce) {
    XapBscEndpoint *bsc = i < device.endpoints.size() ? device.endpoints[i] : nullptr;
    if (bsc == nullptr) continue;
    const xapsensors::Endpoint &endpoint = device.monitor.endpoints()[i];
    if (endpoint.known)
      xapBscSetLevel(bsc, static_cast<double>(endpoint.value) / 1000.0);
    else
      xapBscSetUnknown(bsc);
    device.monitor.announced(i);
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  xaptools::setProgramName("xap-sensors");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const xapsensors::Settings settings = xapsensors::readSettings(argc, argv);

  const xapsensors::Tree tree(settings.root);
  if (!tree.ok()) {
    xapLogErrno(XAP_LOG_ERR, "Cannot open the root directory %s", settings.root.c_str());
    return xaptools::kCannotStart;
  }
  // -u and -c do not meet (readSettings).
  xaptools::Endpoint endpoint;
  endpoint.uid = settings.uid;
  endpoint.iniFile = settings.configFile;
  endpoint.interfaceName = settings.interfaceName;
  xaptools::startEndpoint(endpoint, "xap-sensors", "xap.sensors", kToolCode);

  xapsensors::Monitor monitor(tree, settings.configFile, settings.threshold);
  Device device{monitor, settings, {}};
  // Due at once: the first read is the loop's first pass.
  if (xapAddTimeoutAction(onTimer, settings.interval, &device) == nullptr)
    return xaptools::kCannotStart;
  xapLog(XAP_LOG_NTC, "%s UID %s reading below %s every %d s", xapGetSource(),
         xapGetUID(), settings.root.c_str(), settings.interval);
  xapProcess();
  return xaptools::kDone;
}
