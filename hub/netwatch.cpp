// The hub's identity follows its interface's address, as a restart would
// give it; the registry stays as it is, so every client keeps receiving.
// With --interface-only the interface's index is followed too.
#include "netwatch.h"

#include "context.h"
#include "hub.h"
#include "identity.h"
#include "status.h"

#include "xap/netif.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <utility>

namespace {

// userData is the hub's state.
void onAddressChange(int hasAddress, void *userData) {
  hub::Hub &hub = *static_cast<hub::Hub *>(userData);
  if (hasAddress == 0) {
    // Nothing arrives from an address the interface does not have.
    hub.localAddress = INADDR_NONE;
    hub::reportStatus(hub);
    return;
  }
  hub.localAddress = inet_addr(gXAP->interfaceIp);
  const int changed = hubUpdateIdentity(gXAP->interfaceIp);
  if (changed > 0)
    xapLog(XAP_LOG_NTC, "Source %s UID %s", gXAP->sourceAddr, gXAP->uidText);
  else if (changed < 0)
    xapLog(XAP_LOG_ERR, "Out of memory, identity kept");
  hub::reportStatus(hub);
}

// With --interface-only, the interface's index is taken again on every
// address or link event, whichever interface and change it tells of: an
// interface removed and made again while the hub was stopped (a host
// suspended, its USB adapter back as a new interface) brings its events in
// any order, and its address may be the one it had. One look-up per
// wake-up is nothing beside the events. userData is the hub's state.
void onInterfaceEvent(int fd, void *userData) {
  xap::drainAddressEvents(fd);
  hub::refreshInterfaceIndex(*static_cast<hub::Hub *>(userData));
}

// Where no event socket can be had, on the period the address is asked.
constexpr int kIndexRequerySecs = 2;

void followInterfaceIndex(hub::Hub &hub) {
  // Held by the hub's state. Registered after the receive listener, so it
  // runs first in a pass of the loop (newest listener first): a datagram
  // read in the same pass as the events meets the new index.
  xap::Descriptor events(xap::openAddressEvents(RTMGRP_LINK));
  if (events.get() >= 0 &&
      xapAddSocketListener(events.get(), onInterfaceEvent, &hub) != nullptr) {
    hub.interfaceEvents = std::move(events);
    return;
  }
  xapAddTimeoutAction(
      [](int, void *userData) {
        hub::refreshInterfaceIndex(*static_cast<hub::Hub *>(userData));
      },
      kIndexRequerySecs, &hub);
}

// The service manager of a wait in progress: the wait's tick takes no
// user data.
hub::ServiceManager *waiting = nullptr;

}  // namespace

void hub::waitForAddress(ServiceManager &serviceManager,
                         const char *interfaceName) {
  if (xapInterfaceHasAddress(interfaceName) != 0) return;
  xapLog(XAP_LOG_NTC, "Waiting for an IPv4 address on %s", interfaceName);
  serviceManager.status("Waiting for an IPv4 address on %s", interfaceName);
  waiting = &serviceManager;
  xapWaitForInterface(interfaceName, [] { waiting->watchdogPing(); });
  waiting = nullptr;
}

void hub::followAddress(Hub &hub, const char *interfaceName) {
  xapFollowInterface(interfaceName, onAddressChange, &hub);
  if (hub.options.interfaceOnly) followInterfaceIndex(hub);
}

void hub::refreshInterfaceIndex(Hub &hub) {
  if (!hub.options.interfaceOnly) return;
  const unsigned index = if_nametoindex(interfaceName);
  if (index != 0) hub.interfaceIndex = index;
}
