// The hub's status for the service manager.
#include "status.h"

#include "context.h"
#include "hub.h"
#include "registry.h"

#include <cstdio>

namespace {

// What the hub is doing, for STATUS=; returns the client count it names.
int statusText(const hub::Hub &hub, char *text, size_t size) {
  const int clients = hub::liveClients();
  // The count is returned in this case too, though the text leaves it out, so tellEverySecond
  // still has a current number to compare.
  if (hub.localAddress == INADDR_NONE)
    std::snprintf(text, size, "No IPv4 address on %s, relaying what arrives",
                  interfaceName);
  else
    std::snprintf(text, size, "Relaying on %s, address %s, %d client%s",
                  interfaceName, gXAP->interfaceIp, clients,
                  clients == 1 ? "" : "s");
  return clients;
}

}  // namespace

void hub::reportStatus(Hub &hub) {
  char status[160];
  hub.reportedClients = statusText(hub, status, sizeof status);
  // Passed as an argument, so a percent sign in the interface name is not read as a conversion.
  hub.serviceManager.status("%s", status);
}

void hub::reportReady(Hub &hub) {
  char status[160];
  hub.reportedClients = statusText(hub, status, sizeof status);
  // The prefix takes 15 characters and status already counts its terminator, so even a full status
  // fits uncut.
  char ready[sizeof status + 16];
  std::snprintf(ready, sizeof ready, "READY=1\nSTATUS=%s", status);
  hub.serviceManager.notify(ready);
}

void hub::tellEverySecond(int /*interval*/, void *userData) {
  Hub &hub = *static_cast<Hub *>(userData);
  hub.serviceManager.watchdogPing();
  // One client leaving as another joins keeps the count, and the text stays true.
  if (liveClients() != hub.reportedClients) reportStatus(hub);
}
