// xap-sensors: the board's state (its temperatures, CPU, memory, disks,
// network, uptime, fans, power and environment sensors) as BSC input
// endpoints.
//
// An xAP device application like any other (port 3639 when no hub runs
// on the host, else a loopback port that its heartbeats announce). A timer
// of a second reads each group of values at its interval (monitor.h says
// what is announced); the runtime's BSC layer answers queries and sends
// the infos and events.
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

#include <cstdint>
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
  std::vector<std::int64_t> due;  // by group: the monotonic second of its next read
  xapsensors::Monitor::Poll pass;  // what one pass's groups made and announce
  bool polled = false;             // every group polled once
};

// The BSC declaration of what an endpoint is.
XapBscDeclaration declare(const xapsensors::SensorEndpoint &endpoint) {
  using xapsensors::Shape;
  const xapsensors::Metric &metric = *endpoint.metric;
  XapBscDeclaration declaration{};
  declaration.name = endpoint.name.c_str();
  declaration.id = endpoint.id;
  declaration.direction = XAP_BSC_INPUT;
  declaration.type = metric.shape == Shape::Flag   ? XAP_BSC_BINARY
                     : metric.shape == Shape::Time ? XAP_BSC_TEXT
                                                   : XAP_BSC_LEVEL;
  declaration.range = 0;  // a measured value
  declaration.unit = metric.unit;
  declaration.kind = metric.kind;
  declaration.category = metric.diagnostic ? "diagnostic" : nullptr;
  declaration.hasPrecision = metric.precision >= 0;
  declaration.precision = metric.precision >= 0 ? metric.precision : 0;
  return declaration;
}

void set(XapBscEndpoint *bsc, const xapsensors::SensorEndpoint &endpoint) {
  using xapsensors::Shape;
  if (!endpoint.known) {
    xapBscSetUnknown(bsc);
    return;
  }
  switch (endpoint.metric->shape) {
    case Shape::Measured:
      xapBscSetLevel(bsc, static_cast<double>(endpoint.value) / 1000.0);
      break;
    case Shape::Flag:
      xapBscSetState(bsc, endpoint.value != 0 ? XAP_BSC_ON : XAP_BSC_OFF);
      break;
    case Shape::Time: {
      char text[32];
      xapsensors::isoTime(endpoint.value / 1000, text, sizeof text);
      xapBscSetText(bsc, text);
      break;
    }
  }
}

// Once a second: each group whose interval has passed is read, its new
// values become endpoints, and then the values that are to be announced
// are set, which sends their events (an endpoint made in this pass is
// announced by its info, with its value, at the end of the pass). The
// reads of a pass come before its sends: a send between two reads finds
// the network's path cold again, and costs a board more. The groups are
// read last first, the order in which two names that meet on one ID have
// always settled it.
void onTick(int, void *userData) {
  Device &device = *static_cast<Device *>(userData);
  const std::int64_t now = xapsensors::clockMs(CLOCK_MONOTONIC);
  const std::int64_t wall = xapsensors::clockMs(CLOCK_REALTIME);
  const std::int64_t second = now / 1000;
  device.pass.added.clear();
  device.pass.announce.clear();
  for (size_t g = device.monitor.groupCount(); g-- > 0;) {
    if (device.due[g] > second) continue;
    device.due[g] =
        second + device.settings.groups[static_cast<size_t>(device.monitor.groupId(g))].interval;
    device.monitor.poll(g, now, wall, &device.pass);
  }
  // A board without a sensor the kernel knows of (or a wrong root) is
  // told once, when every group has looked; the device keeps looking.
  if (!device.polled && device.monitor.endpoints().empty())
    xapLog(XAP_LOG_WRN, "No sensors found below %s; looking again every %d s",
           device.settings.root.c_str(), device.settings.groups[0].interval);
  device.polled = true;
  for (const size_t i : device.pass.added) {
    const XapBscDeclaration declaration = declare(device.monitor.endpoints()[i]);
    device.endpoints.resize(i + 1, nullptr);
    device.endpoints[i] = xapBscAddEndpoint(&declaration, nullptr, nullptr);
  }
  for (const size_t i : device.pass.announce) {
    XapBscEndpoint *bsc = i < device.endpoints.size() ? device.endpoints[i] : nullptr;
    if (bsc == nullptr) continue;
    set(bsc, device.monitor.endpoints()[i]);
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
  xaptools::EndpointOptions endpoint;
  endpoint.uid = settings.uid;
  endpoint.iniFile = settings.configFile;
  endpoint.interfaceName = settings.interfaceName;
  xaptools::startEndpoint(endpoint, "xap-sensors", "xap.sensors", kToolCode);

  xapsensors::Monitor monitor(tree, settings);
  Device device{monitor, settings, {}, {}, {}, false};
  // Each group due at once: the first reads are the loop's first pass.
  device.due.assign(monitor.groupCount(), 0);
  if (xapAddTimeoutAction(onTick, 1, &device) == nullptr) return xaptools::kCannotStart;
  xapLog(XAP_LOG_NTC, "%s UID %s reading below %s every %d s", xapGetSource(),
         xapGetUID(), settings.root.c_str(), settings.groups[0].interval);
  xapProcess();
  return xaptools::kDone;
}
