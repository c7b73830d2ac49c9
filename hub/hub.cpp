// The hub: start-up and identity, the receive handler, the client
// registry, the relay and the reaper.
#include "hub.h"

#include "listen.h"
#include "netwatch.h"
#include "notify.h"
#include "options.h"
#include "ports.h"
#include "state.h"

#include "xap/version.h"

#include "../xap/loop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>

extern "C" {
HubEntry *hubList = nullptr;
const int reapTimeSecs = 10;
const int hubMaxIntervalSecs = 3600;
// The size of the runtime's loopback port range.
const int hubMaxEntries = 999;
const int hubReleaseSecs = 3600;
char *interfaceName = const_cast<char *>("eth0");
in_addr_t hubLocalAddress = INADDR_NONE;
}

namespace {

// atoi without its undefined behaviour: out-of-range texts give the
// nearest int limit instead.
int toInt(const char *text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int clampToInt(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Linear: a hub has a handful of clients.
HubEntry *findHubEntry(int port) {
  return xap::findFirst(hubList,
                        [port](const HubEntry &e) { return e.port == port; });
}

// Twice the interval, and at least one reaper period more than it: a
// client whose heartbeats arrive on time is never dropped.
int timeToLiveFor(int interval) {
  const long long counted = std::min(interval, hubMaxIntervalSecs);
  return clampToInt(std::max(2 * counted, counted + reapTimeSecs));
}

void setAlive(HubEntry *entry, int interval) {
  entry->alive = 1;
  entry->timeToLive = timeToLiveFor(interval);
  entry->interval = interval;
}

// The index of interfaceName, for --interface-only.
unsigned interfaceIndex = 0;

void drop(HubEntry *entry) {
  entry->alive = 0;
  entry->droppedSecs = 0;
}

// The relay found the port gone, or a heartbeat names a port nobody
// holds: the client cannot receive, so it stops costing a send.
void dropGonePort(int port) {
  HubEntry *entry = findHubEntry(port);
  if (entry == nullptr || entry->alive != 1) return;
  xapLog(XAP_LOG_INF, "Disconnecting port %d, nothing listens on it", port);
  drop(entry);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

extern "C" void addOrUpdateHubEntry(int port, int interval) {
  xapLog(XAP_LOG_DBG, "port %d interval %d", port, interval);
  // Any local program can announce any port: only one that somebody
  // holds is worth a send per datagram.
  if (!hub::loopbackPortHeld(port)) {
    const HubEntry *entry = findHubEntry(port);
    if (entry != nullptr && entry->alive == 1)
      dropGonePort(port);
    else
      xapLog(XAP_LOG_DBG, "Nothing listens on port %d, not connected", port);
    return;
  }
  if (HubEntry *entry = findHubEntry(port)) {
    xapLog(XAP_LOG_INF, "Heartbeat for port %d", port);
    setAlive(entry, interval);
    return;
  }
  int entries = 0;
  for (const HubEntry *e = hubList; e != nullptr; e = e->next) ++entries;
  if (entries >= hubMaxEntries) {
    xapLog(XAP_LOG_ERR, "Registry full, port %d not connected", port);
    return;
  }
  HubEntry *entry = xap::pushFront(&hubList, HubEntry{});
  if (entry == nullptr) {
    // The client stays unknown; its next heartbeat tries again.
    xapLog(XAP_LOG_ERR, "Out of memory, port %d not connected", port);
    return;
  }
  entry->port = port;
  xapLog(XAP_LOG_INF, "Connected port %d", port);
  setAlive(entry, interval);
}

extern "C" void stopHubConnection(int port) {
  if (HubEntry *entry = findHubEntry(port)) {
    xapLog(XAP_LOG_INF, "Disconnecting port %d due xap-hbeat.stop", port);
    if (entry->alive == 1) drop(entry);
  }
}

extern "C" void reapHubConnections(int interval, void * /*userData*/) {
  for (HubEntry **link = &hubList; *link != nullptr;) {
    HubEntry *entry = *link;
    if (entry->alive == 1) {
      entry->timeToLive =
          clampToInt(static_cast<long long>(entry->timeToLive) - interval);
      if (entry->timeToLive <= 0) {
        xapLog(XAP_LOG_INF, "Disconnecting port %d due to loss of heartbeat",
               entry->port);
        drop(entry);
      }
    } else {
      entry->droppedSecs =
          clampToInt(static_cast<long long>(entry->droppedSecs) + interval);
      if (entry->droppedSecs >= hubReleaseSecs) {
        xapLog(XAP_LOG_DBG, "Released port %d", entry->port);
        *link = entry->next;
        std::free(entry);
        continue;
      }
    }
    link = &entry->next;
  }
}

// ---------------------------------------------------------------------------
// Relay

extern "C" void hubRelay(void) {
  const ParsedMessage &msg = gXAP->lastMessage;
  xapLog(XAP_LOG_DBG, "Tx xAP packet length %d\n%s", msg.rawLength, msg.raw);
  // Reports of the last relay first: reading them also clears the error
  // that would fail this relay's first send.
  hub::takeGonePorts(gXAP->broadcastSocket, dropGonePort);

  // The datagram goes out straight from the receive buffer, to a batch of
  // clients per system call. Each client is its own message of the batch:
  // a failed send is skipped and the batch goes on with the next client.
  constexpr unsigned kBatch = 64;
  sockaddr_in destinations[kBatch];
  mmsghdr messages[kBatch];
  iovec payload{const_cast<char *>(msg.raw),
                static_cast<size_t>(msg.rawLength)};

  HubEntry *entry = hubList;
  while (entry != nullptr) {
    unsigned count = 0;
    for (; entry != nullptr && count < kBatch; entry = entry->next) {
      if (entry->alive != 1) continue;
      xapLog(XAP_LOG_INF, "Relayed to %d", entry->port);
      sockaddr_in &to = destinations[count];
      std::memset(&to, 0, sizeof to);
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(entry->port));
      mmsghdr &m = messages[count];
      std::memset(&m, 0, sizeof m);
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = sizeof to;
      m.msg_hdr.msg_iov = &payload;
      m.msg_hdr.msg_iovlen = 1;
      ++count;
    }
    for (unsigned done = 0, retried = count; done < count;) {
      const int sent =
          sendmmsg(gXAP->broadcastSocket, messages + done, count - done, 0);
      if (sent > 0) {
        done += static_cast<unsigned>(sent);
        continue;
      }
      // A port reported unreachable meanwhile fails the socket's next
      // send once, whatever its destination: that client gets its send
      // again.
      if (errno == ECONNREFUSED && retried != done) {
        retried = done;
        continue;
      }
      // Other failures are not reported: skip the client that failed.
      ++done;
    }
  }
  hub::takeGonePorts(gXAP->broadcastSocket, dropGonePort);
}

// ---------------------------------------------------------------------------
// Receive

extern "C" void hubRefreshInterfaceIndex(void) {
  if (!hubOptions.interfaceOnly) return;
  const unsigned index = if_nametoindex(interfaceName);
  if (index != 0) interfaceIndex = index;
}

extern "C" void xapRxBroadcast(int /*fd*/, void *userData) {
  const in_addr_t localAddress = *static_cast<const in_addr_t *>(userData);
  ParsedMessage &msg = gXAP->lastMessage;
  sockaddr_in sender{};
  iovec payload{msg.raw, XAP_DATA_LEN - 1};
  alignas(cmsghdr) char control[hub::kArrivalControlBytes];
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &payload;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  msg.rawLength =
      static_cast<int32_t>(recvmsg(gXAP->listenSocket, &message, 0));
  if (msg.rawLength == 0) return;
  if (msg.rawLength < 0) {
    xapLogErrno(XAP_LOG_ERR, "recvfrom");
    return;
  }
  xapLog(XAP_LOG_INF, "Message from client %s:%d", inet_ntoa(sender.sin_addr),
         ntohs(sender.sin_port));
  if (hubOptions.interfaceOnly &&
      !hub::arrivedOnInterface(message, interfaceIndex)) {
    xapLog(XAP_LOG_INF, "Message arrived on another interface, not relayed");
    return;
  }
  msg.raw[msg.rawLength] = '\0';
  xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", msg.raw);

  // A local application broadcasts through the interface, so its
  // datagrams arrive with the interface's address; 127.0.0.1 is remote.
  if (sender.sin_addr.s_addr != localAddress) {
    xapLog(XAP_LOG_INF, "Message originated remotely");
    hubRelay();
    return;
  }
  xapLog(XAP_LOG_INF, "Message originated locally");

  // Parsing writes into the text, and the relay must send the bytes as
  // received: parse a copy. Only the text and its length are copied; the
  // parse fills the element table.
  ParsedMessage copy;
  copy.rawLength = msg.rawLength;
  std::memcpy(copy.raw, msg.raw, static_cast<size_t>(msg.rawLength) + 1);
  parseMsgF(&copy);
  if (xapGetTypeF(&copy) == MSG_TYPE_HEARTBEAT) {
    const char *interval = xapGetValueF(&copy, "xap-hbeat", "interval");
    const char *port = xapGetValueF(&copy, "xap-hbeat", "port");
    if (interval == nullptr)
      xapLog(XAP_LOG_DBG, "Missing interval in heartbeat");
    if (port == nullptr) xapLog(XAP_LOG_DBG, "Missing port in heartbeat");
    if (interval != nullptr && port != nullptr) {
      const int portNumber = toInt(port);
      if (portNumber == gXAP->listenPort) {
        xapLog(XAP_LOG_DBG, "Detected our own heartbeat not forwarding");
        return;
      }
      // Taken as a 16-bit number, a port outside the range would reach
      // an unrelated one: such a heartbeat changes nothing.
      if (portNumber < 1 || portNumber > 65535) {
        xapLog(XAP_LOG_DBG, "Invalid port %d in heartbeat", portNumber);
      } else {
        const char *cls = xapGetValueF(&copy, "xap-hbeat", "class");
        if (cls != nullptr && std::strcmp(cls, "xap-hbeat.stop") == 0)
          stopHubConnection(portNumber);
        else
          addOrUpdateHubEntry(portNumber, toInt(interval));
      }
    }
  }
  hubRelay();
}

// ---------------------------------------------------------------------------
// Start-up and run phase

extern "C" int hubMain(int argc, char *argv[]) {
  // A hub normally ends by being killed: line buffering keeps its last
  // log lines, and the rest arrive when they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::puts("xAP HUB");
  std::puts("Version " XAP_VERSION);
  std::puts("Relays xAP broadcasts to the xAP applications of this host\n");

  hubCommandLine(argc, argv, &interfaceName);

  gXAP = static_cast<XapEndpoint *>(std::calloc(1, sizeof(XapEndpoint)));
  if (gXAP == nullptr) {
    xapLog(XAP_LOG_CRT, "Out of memory");
    return 1;
  }
  if (hubOptions.waitForAddress) hubWaitForAddress(interfaceName);
  discoverBroadcastNetwork(&gXAP->broadcastAddr, &gXAP->broadcastSocket,
                           &gXAP->interfaceIp, interfaceName);
  // A socket handed over by the service manager is port 3639 already,
  // with the buffer its socket unit gave it.
  const int activated = hubActivatedSocket();
  if (activated >= 0) {
    gXAP->listenSocket = activated;
    gXAP->listenPort = XAP_PORT;
  } else {
    discoverHub(&gXAP->listenPort, &gXAP->listenSocket, &gXAP->broadcastAddr);
    if (gXAP->listenPort == XAP_PORT && hubOptions.receiveBuffer > 0)
      hubSetReceiveBuffer(gXAP->listenSocket, hubOptions.receiveBuffer);
  }
  if (gXAP->listenPort != XAP_PORT) {
    xapLog(XAP_LOG_CRT, "Port %d not available", XAP_PORT);
    return 1;
  }
  // Without the reports the relay sends to gone clients until the reaper
  // drops them; the hub works on.
  if (!hub::enableRelayErrors(gXAP->broadcastSocket))
    xapLogErrno(XAP_LOG_ERR, "Unable to ask for the relay socket's errors");
  if (hubOptions.interfaceOnly) {
    interfaceIndex = if_nametoindex(interfaceName);
    if (interfaceIndex == 0 ||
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
  hubRestoreState();
  xapAddTimeoutAction(heartbeatHandler, XAP_HEARTBEAT_SECS, nullptr);
  xapAddTimeoutAction(reapHubConnections, reapTimeSecs, nullptr);
  hubLocalAddress = inet_addr(gXAP->interfaceIp);
  xapAddSocketListener(gXAP->listenSocket, xapRxBroadcast, &hubLocalAddress);
  hubFollowAddress(interfaceName);
  // Timers run in whole seconds: hubWatchdogPing keeps to the rate asked.
  xapAddTimeoutAction([](int, void *) { hubWatchdogPing(); }, 1, nullptr);
  hubNotify("READY=1");
  xapProcess();
  return 0;
}
