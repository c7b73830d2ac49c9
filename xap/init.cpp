// Start-up of an endpoint: the context and its accessors, the broadcast
// network and the listening port found, and the device started from its
// arguments or from an INI file.
#include "xap/ini.h"
#include "xap/xap.h"

#include "xap/memory.h"
#include "xap/netif.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/socket.h>

extern "C" {
XapEndpoint *gXAP = nullptr;
}

namespace {

constexpr const char *kDefaultInterface = "eth0";

}  // namespace

// ---------------------------------------------------------------------------
// Accessors

extern "C" char *xapGetSource(void) { return gXAP->sourceAddr; }
extern "C" char *xapGetUID(void) { return gXAP->uidText; }
extern "C" char *xapGetIP(void) { return gXAP->interfaceIp; }

// ---------------------------------------------------------------------------
// Network set-up

namespace {

// After the failure lines of an interface without an IPv4 address: the
// interfaces that have one, so that the fault is seen at once.
void logInterfacesWithAddress() {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return;
  char names[256] = "";
  for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    if (names[0] != '\0') strlcat(names, ", ", sizeof names);
    strlcat(names, entry->ifa_name, sizeof names);
  }
  freeifaddrs(list);
  if (names[0] == '\0')
    xapLog(XAP_LOG_CRT, "No interface has an IPv4 address");
  else
    xapLog(XAP_LOG_CRT, "Interfaces with an IPv4 address: %s", names);
}

}  // namespace

extern "C" void discoverBroadcastNetwork(struct sockaddr_in *broadcastAddr,
                                         int *broadcastSocket,
                                         char **interfaceIp,
                                         const char *interfaceName) {
  if (interfaceName == nullptr) {
    xapLog(XAP_LOG_INF, "Defaulting interface to %s", kDefaultInterface);
    interfaceName = kDefaultInterface;
  }
  *broadcastSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (*broadcastSocket < 0) {
    xapLogErrno(XAP_LOG_CRT, "Unable to create Tx socket");
    std::exit(1);
  }
  const int on = 1;
  if (setsockopt(*broadcastSocket, SOL_SOCKET, SO_BROADCAST, &on,
                 sizeof on) < 0) {
    xapLogErrno(XAP_LOG_CRT, "Cannot set options on broadcast socket");
    std::exit(1);
  }

  // The same reading as the address watcher's, so start-up and every
  // later change agree on what the interface's address is.
  xap::InterfaceConfig config;
  const xap::ReadResult read =
      xap::readInterface(*broadcastSocket, interfaceName, &config);
  const int readErrno = errno;
  if (read == xap::ReadResult::kNoAddress) {
    xapLogErrno(XAP_LOG_CRT, "Unable to query capabilities of interface %s",
                interfaceName);
    logInterfacesWithAddress();
    std::exit(1);
  }
  // Room for any dotted quad: the watcher rewrites the text in place.
  *interfaceIp = static_cast<char *>(std::malloc(INET_ADDRSTRLEN));
  if (*interfaceIp == nullptr) xap::outOfMemory();
  inet_ntop(AF_INET, &config.address, *interfaceIp, INET_ADDRSTRLEN);
  xapLog(XAP_LOG_INF, "%s: address %s", interfaceName, *interfaceIp);

  if (read == xap::ReadResult::kNoNetmask) {
    errno = readErrno;
    xapLogErrno(XAP_LOG_CRT, "Unable to determine netmask for interface %s",
                interfaceName);
    std::exit(1);
  }
  xapLog(XAP_LOG_INF, "%s: netmask %s", interfaceName,
         inet_ntoa(config.netmask));

  broadcastAddr->sin_family = AF_INET;
  broadcastAddr->sin_port = htons(XAP_PORT);
  broadcastAddr->sin_addr.s_addr =
      xap::broadcastOf(config.address.s_addr, config.netmask.s_addr);
  xapLog(XAP_LOG_INF, "Autoconfig: xAP broadcasts on %s:%d",
         inet_ntoa(broadcastAddr->sin_addr), XAP_PORT);
}

extern "C" void discoverHub(int32_t *listenPort, int *listenSocket,
                            struct sockaddr_in * /*unused*/) {
  // Neither call is checked, on purpose. A failed socket() leaves -1:
  // every bind below then fails (logged as ports in use) and start-up
  // ends with the crt line of no free port and status 1. fcntl() setting
  // O_NONBLOCK fails only for such a descriptor.
  *listenSocket = socket(AF_INET, SOCK_DGRAM, 0);
  *listenPort = XAP_PORT;
  fcntl(*listenSocket, F_SETFL, O_NONBLOCK);

  // No address reuse is allowed anywhere: the bind of 3639 succeeds for
  // one process per host, and its failure means a hub is there.
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(XAP_PORT);
  if (bind(*listenSocket, reinterpret_cast<sockaddr *>(&address),
           sizeof address) == 0) {
    xapLog(XAP_LOG_INF, "Acquired broadcast socket, port %d", XAP_PORT);
    xapLog(XAP_LOG_INF, "Assuming no local hub is active");
    return;
  }
  xapLog(XAP_LOG_NTC, "Broadcast socket port %d in use", XAP_PORT);
  xapLog(XAP_LOG_INF, "Assuming a hub is active");

  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int port = XAP_PORT_FIRST_LOCAL; port <= XAP_PORT_LAST_LOCAL; ++port) {
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(*listenSocket, reinterpret_cast<sockaddr *>(&address),
             sizeof address) == 0) {
      xapLog(XAP_LOG_INF, "Discovered port %d", port);
      *listenPort = port;
      return;
    }
    xapLog(XAP_LOG_NTC, "Socket port %d in use", port);
  }
  xapLog(XAP_LOG_CRT, "Could not allocate a port from the range %d to %d",
         XAP_PORT, XAP_PORT_LAST_LOCAL + 1);
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Device start-up

extern "C" void xapInit(const char *source, const char *uid,
                        const char *interfaceName) {
  if (uid == nullptr || std::strlen(uid) != 8) {
    xapLog(XAP_LOG_CRT, "UID must be of length 8");
    std::exit(1);
  }
  gXAP = static_cast<XapEndpoint *>(std::calloc(1, sizeof(XapEndpoint)));
  if (gXAP == nullptr) return;
  discoverBroadcastNetwork(&gXAP->broadcastAddr, &gXAP->broadcastSocket,
                           &gXAP->interfaceIp, interfaceName);
  discoverHub(&gXAP->listenPort, &gXAP->listenSocket, &gXAP->broadcastAddr);
  gXAP->sourceAddr = xap::copyText(source);
  gXAP->uidText = xap::copyText(uid);
  xapAddTimeoutAction(heartbeatHandler, XAP_HEARTBEAT_SECS, nullptr);
  xapAddSocketListener(gXAP->listenSocket, handleXapPacket, nullptr);
  xapFollowInterface(interfaceName, nullptr, nullptr);
  // Installed last, so that a signal never meets a half-built context.
  std::signal(SIGTERM, termHandler);
  std::signal(SIGINT, termHandler);
}

extern "C" void xapInitFromINI(const char *section, const char *prefix,
                               const char *name, const char *defaultUid,
                               const char *interfaceName,
                               const char *iniFile) {
  char digits[5];
  const int length =
      ini_gets(section, "uid", defaultUid, digits, sizeof digits, iniFile);
  bool valid = length == 4;
  for (int i = 0; valid && i < 4; ++i)
    valid = std::isxdigit(static_cast<unsigned char>(digits[i])) != 0;
  const char *uidDigits = digits;
  if (!valid) {
    xapLog(XAP_LOG_ERR, "invalid uid %s", digits);
    uidDigits = defaultUid;
  }
  char uid[17];
  std::snprintf(uid, sizeof uid, "FF%s00", uidDigits);

  char instance[64];
  ini_gets("xap", "instance", "", instance, sizeof instance, iniFile);

  char source[128] = "";
  strlcat(source, prefix, sizeof source);
  // An empty prefix gets no separator: the address then starts with the
  // instance or the name.
  const size_t prefixLength = std::strlen(prefix);
  if (prefixLength > 0 && prefix[prefixLength - 1] != '.')
    strlcat(source, ".", sizeof source);
  if (instance[0] != '\0') {
    strlcat(source, instance, sizeof source);
    strlcat(source, ".", sizeof source);
  }
  strlcat(source, name, sizeof source);

  xapInit(source, uid, interfaceName);
  if (gXAP == nullptr) {
    xapLog(XAP_LOG_CRT, "Failed to init xAP");
    std::exit(1);
  }
}
