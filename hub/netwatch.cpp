// The hub's identity follows its interface's address, as a restart would
// give it; the registry stays as it is, so every client keeps receiving.
#include "netwatch.h"

#include "hub.h"
#include "notify.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  // The interface may be a new one of the same name.
  hubRefreshInterfaceIndex();
  hubLocalAddress = inet_addr(gXAP->interfaceIp);
  const int changed = hubUpdateIdentity(gXAP->interfaceIp);
  if (changed > 0)
    xapLog(XAP_LOG_NTC, "Source %s UID %s", gXAP->sourceAddr, gXAP->uidText);
  else if (changed < 0)
    xapLog(XAP_LOG_ERR, "Out of memory, identity kept");
  hubReportStatus();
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
}
