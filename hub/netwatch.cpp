// The hub's identity follows its interface's address, as a restart would
// give it; the registry stays as it is, so every client keeps receiving.
// With --interface-only the interface's index is followed too.
#include "netwatch.h"

#include "hub.h"
#include "notify.h"
#include "options.h"

#include "../xap/netif.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>

namespace {

constexpr size_t kSourceSize = 64;
constexpr size_t kUidSize = 20;

void onAddressChange(int hasAddress, void * /*userData*/) {
  if (hasAddress == 0) {
    // Nothing arrives from an address the interface does not have.
    hubLocalAddress = INADDR_NONE;
    hubReportStatus();
    return;
  }
  hubLocalAddress = inet_addr(gXAP->interfaceIp);
  const int changed = hubUpdateIdentity(gXAP->interfaceIp);
  if (changed > 0)
    xapLog(XAP_LOG_NTC, "Source %s UID %s", gXAP->sourceAddr, gXAP->uidText);
  else if (changed < 0)
    xapLog(XAP_LOG_ERR, "Out of memory, identity kept");
  hubReportStatus();
}

// With --interface-only, the interface's index is taken again on every
// address or link event, whichever interface and change it tells of: an
// interface removed and made again while the hub was stopped (a host
// suspended, its USB adapter back as a new interface) brings its events in
// any order, and its address may be the one it had. One look-up per
// wake-up is nothing beside the events.
void onInterfaceEvent(int fd, void * /*userData*/) {
  xap::drainAddressEvents(fd);
  hubRefreshInterfaceIndex();
}

// Where no event socket can be had, on the period the address is asked.
constexpr int kIndexRequerySecs = 2;

void followInterfaceIndex() {
  // Lives as long as the process. Registered after the receive listener,
  // so it runs first in a pass of the loop (newest listener first): a
  // datagram read in the same pass as the events meets the new index.
  const int events = xap::openAddressEvents(RTMGRP_LINK);
  if (events >= 0 &&
      xapAddSocketListener(events, onInterfaceEvent, nullptr) != nullptr)
    return;
  if (events >= 0) close(events);
  xapAddTimeoutAction([](int, void *) { hubRefreshInterfaceIndex(); },
                      kIndexRequerySecs, nullptr);
}

}  // namespace

extern "C" int hubUpdateIdentity(const char *interfaceIp) {
  char source[kSourceSize];
  std::snprintf(source, sizeof source, "tavix.hub.RaspberryPi-%s",
                interfaceIp);
  int octets[4] = {0, 0, 0, 0};
  std::sscanf(interfaceIp, "%d.%d.%d.%d", &octets[0], &octets[1],
              &octets[2], &octets[3]);
  char uid[kUidSize];
  std::snprintf(uid, sizeof uid, "FF.00A5DC%02x:0000",
                static_cast<unsigned>(octets[3]) & 0xffu);

  if (gXAP->uidText == nullptr)
    gXAP->uidText = static_cast<char *>(std::calloc(1, kUidSize));
  if (gXAP->sourceAddr == nullptr)
    gXAP->sourceAddr = static_cast<char *>(std::calloc(1, kSourceSize));
  if (gXAP->uidText == nullptr || gXAP->sourceAddr == nullptr) return -1;
  if (std::strcmp(gXAP->sourceAddr, source) == 0 &&
      std::strcmp(gXAP->uidText, uid) == 0)
    return 0;
  std::memcpy(gXAP->uidText, uid, sizeof uid);
  std::memcpy(gXAP->sourceAddr, source, sizeof source);
  return 1;
}

extern "C" void hubWaitForAddress(const char *interfaceName) {
  if (xapInterfaceHasAddress(interfaceName) != 0) return;
  xapLog(XAP_LOG_NTC, "Waiting for an IPv4 address on %s", interfaceName);
  hubNotifyStatus("Waiting for an IPv4 address on %s", interfaceName);
  xapWaitForInterface(interfaceName, hubWatchdogPing);
}

extern "C" void hubFollowAddress(const char *interfaceName) {
  xapFollowInterface(interfaceName, onAddressChange, nullptr);
  if (hubOptions.interfaceOnly) followInterfaceIndex();
}
