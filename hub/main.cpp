// The hub's start-up and run phase: banner, command line, the endpoint
// context and its sockets, identity, then the timers, the receive
// listener and the event loop.
#include "context.h"
#include "hub.h"
#include "identity.h"
#include "listen.h"
#include "netwatch.h"
#include "notify.h"
#include "options.h"
#include "ports.h"
#include "registry.h"
#include "state.h"
#include "status.h"

#include "xap/version.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <net/if.h>
#include <new>

namespace {

// Start-up from the endpoint context on, and the run phase, with the
// hub's state made; returns the exit status.
int run(hub::Hub &hub) {
  gXAP = static_cast<XapEndpoint *>(std::calloc(1, sizeof(XapEndpoint)));
  if (gXAP == nullptr) {
    xapLog(XAP_LOG_CRT, "Out of memory");
    return 1;
  }
  if (hub.options.waitForAddress)
    hub::waitForAddress(hub.serviceManager, interfaceName);
  discoverBroadcastNetwork(&gXAP->broadcastAddr, &gXAP->broadcastSocket,
                           &gXAP->interfaceIp, interfaceName);
  // A socket handed over by the service manager is port 3639 already,
  // with the buffer its socket unit gave it.
  const int activated = hubActivatedSocket(gXAP->broadcastAddr.sin_addr.s_addr);
  if (activated >= 0) {
    gXAP->listenSocket = activated;
    gXAP->listenPort = XAP_PORT;
  } else {
    discoverHub(&gXAP->listenPort, &gXAP->listenSocket, &gXAP->broadcastAddr);
    if (gXAP->listenPort == XAP_PORT && hub.options.receiveBuffer > 0)
      hubSetReceiveBuffer(gXAP->listenSocket, hub.options.receiveBuffer);
  }
  if (gXAP->listenPort != XAP_PORT) {
    xapLog(XAP_LOG_CRT, "Port %d not available", XAP_PORT);
    return 1;
  }
  // Without the reports the relay sends to gone clients until the reaper
  // drops them; the hub works on.
  if (!hub::enableRelayErrors(gXAP->broadcastSocket))
    xapLogErrno(XAP_LOG_ERR, "Unable to ask for the relay socket's errors");
  if (hub.options.interfaceOnly) {
    hub.interfaceIndex = if_nametoindex(interfaceName);
    if (hub.interfaceIndex == 0 ||
        !hub::enableArrivalInterface(gXAP->listenSocket)) {
      xapLogErrno(XAP_LOG_CRT, "Unable to learn the arrival interface on %s",
                  interfaceName);
      return 1;
    }
  }

  if (hubUpdateIdentity(gXAP->interfaceIp) < 0) {
    xapLog(XAP_LOG_CRT, "Out of memory");
    return 1;
  }
  std::printf("Source %s UID %s\n", gXAP->sourceAddr, gXAP->uidText);

  // Restored clients are relayed to from the first datagram on.
  hub::restoreState(hub.stateFile, hub.options.statePath);
  xapAddTimeoutAction(heartbeatHandler, XAP_HEARTBEAT_SECS, nullptr);
  xapAddTimeoutAction(reapHubConnections, reapTimeSecs, nullptr);
  hub.localAddress = inet_addr(gXAP->interfaceIp);
  xapAddSocketListener(gXAP->listenSocket, xapRxBroadcast, &hub.localAddress);
  hub::followAddress(hub, interfaceName);
  // Timers run in whole seconds: the watchdog ping keeps to the rate
  // asked, and a change in the number of clients is told at most once a
  // second.
  xapAddTimeoutAction(hub::tellEverySecond, 1, &hub);
  hub::reportReady(hub);
  xapProcess();
  hub.serviceManager.notify("STOPPING=1");
  return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  // A hub normally ends by being killed: line buffering keeps its last
  // log lines, and the rest arrive when they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::puts("xAP HUB");
  std::puts("Version " XAP_VERSION);
  std::puts("Relays xAP broadcasts to the xAP applications of this host\n");

  HubOptions options{};
  hubCommandLine(argc, argv, &interfaceName, &options);

  // The hub's own state, on the heap for its receive and send buffers
  // (from malloc: the hub links the C library alone). Handed to the
  // listeners and timers, it lives as long as the event loop.
  void *memory = std::malloc(sizeof(hub::Hub));
  if (memory == nullptr) {
    xapLog(XAP_LOG_CRT, "Out of memory");
    return 1;
  }
  hub::Hub *hub = new (memory) hub::Hub;
  hub->options = options;
  const int status = run(*hub);
  hub->~Hub();
  std::free(memory);
  return status;
}
