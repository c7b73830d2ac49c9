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

// A report that a relay found its port unreachable. Any host that learns
// the relay socket's port (from the hub's heartbeat) can forge one, so
// only a report raised on this host counts, and only once the hub's own
// probe finds the port free: a client that closed and bound its port again
// keeps receiving.
void onUnreachable(const hub::UnreachableReport &report) {
  if (!report.fromThisHost) {
    in_addr offender{report.offender};
    xapLog(XAP_LOG_DBG, "Unreachable report for port %d from %s ignored",
           report.port, inet_ntoa(offender));
    return;
  }
  const HubEntry *entry = findHubEntry(report.port);
  if (entry == nullptr || entry->alive != 1) return;
  if (hub::loopbackPortHeld(report.port)) {
    xapLog(XAP_LOG_DBG, "Port %d reported unreachable but held, kept",
           report.port);
    return;
  }
  dropGonePort(report.port);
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

namespace {

// Datagrams read per wake-up: enough to share the system calls of a
// burst among 64, few enough that the timers behind it run on time.
constexpr unsigned kDrainLimit = 64;
// Messages per sendmmsg: the kernel takes at most this many (UIO_MAXIOV).
constexpr unsigned kSendLimit = 1024;

// The fan-out being built: one message per (datagram, client), sent with
// as few sendmmsg calls as the kernel takes. A message points at its
// datagram's bytes, which stay where they were received until they are
// sent. The fields that never change are set once, so a message costs two
// stores.
//
// Datagrams that meet the same clients form a run; a run goes out client
// by client, each client's datagrams back to back in arrival order. A
// client asleep in its receive call is then woken once for the whole run
// instead of once per datagram: waking the receivers is most of what a
// relay costs. A run ends wherever the registry changes, so each datagram
// still reaches exactly the clients live after its own handling.
struct Fanout {
  sockaddr_in destinations[kSendLimit];
  mmsghdr messages[kSendLimit];
  unsigned count = 0;
  iovec *run[kDrainLimit];
  unsigned runLength = 0;

  Fanout() {
    for (unsigned i = 0; i < kSendLimit; ++i) {
      destinations[i] = sockaddr_in{};
      destinations[i].sin_family = AF_INET;
      destinations[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &destinations[i];
      messages[i].msg_hdr.msg_namelen = sizeof destinations[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Adds the datagram in payload to the run, for the clients live now, and
  // logs its relay. payload must stay valid until the next send().
  void add(iovec *payload) {
    xapLog(XAP_LOG_DBG, "Tx xAP packet length %zu\n%s", payload->iov_len,
           static_cast<const char *>(payload->iov_base));
    if (XAP_LOG_INF <= getLoglevel()) {
      for (const HubEntry *e = hubList; e != nullptr; e = e->next)
        if (e->alive == 1) xapLog(XAP_LOG_INF, "Relayed to %d", e->port);
    }
    if (runLength == kDrainLimit) endRun();
    run[runLength++] = payload;
  }

  // Turns the run into messages for the clients live now, newest client
  // first. Called before every registry change.
  void endRun() {
    if (runLength == 0) return;
    for (const HubEntry *e = hubList; e != nullptr; e = e->next) {
      if (e->alive != 1) continue;
      const uint16_t port = htons(static_cast<uint16_t>(e->port));
      for (unsigned k = 0; k < runLength; ++k) {
        if (count == kSendLimit) sendQueued();
        destinations[count].sin_port = port;
        messages[count].msg_hdr.msg_iov = run[k];
        ++count;
      }
    }
    runLength = 0;
  }

  // Sends everything added so far.
  void send() {
    endRun();
    sendQueued();
  }

  // Sends every message, in order; a failed one is skipped and the rest
  // go on.
  void sendQueued() {
    for (unsigned done = 0, retried = count; done < count;) {
      const int sent =
          sendmmsg(gXAP->broadcastSocket, messages + done, count - done, 0);
      if (sent > 0) {
        done += static_cast<unsigned>(sent);
        continue;
      }
      // A port reported unreachable meanwhile fails the socket's next
      // send once, whatever its destination: that message goes again.
      if (errno == ECONNREFUSED && retried != done) {
        retried = done;
        continue;
      }
      // Other failures are not reported: skip the message that failed.
      ++done;
    }
    count = 0;
  }
};

Fanout fanout;

// The relay's sends of the fan-out, then the reports of gone ports they
// brought (on loopback they are queued by the time the send returns); a
// report that comes later waits for the next relay, and the error it
// leaves on the socket costs that relay's send one retry. Afterwards,
// since dropping a gone port changes the registry.
void sendFanout() {
  fanout.send();
  hub::takeUnreachableReports(gXAP->broadcastSocket, onUnreachable);
}

}  // namespace

extern "C" void hubRelay(void) {
  ParsedMessage &msg = gXAP->lastMessage;
  iovec payload{msg.raw, static_cast<size_t>(msg.rawLength)};
  fanout.add(&payload);
  sendFanout();
}

// ---------------------------------------------------------------------------
// Receive

namespace {

// The address that marks a datagram as sent from this host; the address
// watcher keeps it current (INADDR_NONE while there is none).
in_addr_t localAddress() { return hubLocalAddress; }

// Handles one received datagram as the receive algorithm says: its log
// lines and, for a local heartbeat, the registry update. data holds length
// bytes and room for a terminator; header is the one it was received
// with (its arrival interface, for --interface-only). Returns whether the
// datagram is to be relayed.
bool handleDatagram(char *data, int length, const sockaddr_in &sender,
                    const msghdr &header) {
  if (length == 0) return false;
  xapLog(XAP_LOG_INF, "Message from client %s:%d", inet_ntoa(sender.sin_addr),
         ntohs(sender.sin_port));
  if (hubOptions.interfaceOnly &&
      !hub::arrivedOnInterface(header, interfaceIndex)) {
    xapLog(XAP_LOG_INF, "Message arrived on another interface, not relayed");
    return false;
  }
  data[length] = '\0';
  xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", data);

  // A local application broadcasts through the interface, so its
  // datagrams arrive with the interface's address; 127.0.0.1 is remote.
  if (sender.sin_addr.s_addr != localAddress()) {
    xapLog(XAP_LOG_INF, "Message originated remotely");
    return true;
  }
  xapLog(XAP_LOG_INF, "Message originated locally");

  // Parsing writes into the text, and the relay must send the bytes as
  // received: parse a copy. Only the text and its length are copied; the
  // parse fills the element table.
  ParsedMessage copy;
  copy.rawLength = length;
  std::memcpy(copy.raw, data, static_cast<size_t>(length) + 1);
  parseMsgF(&copy);
  if (xapGetTypeF(&copy) != MSG_TYPE_HEARTBEAT) return true;
  // A heartbeat that crossed a bridge was broadcast here by the bridge, so
  // it arrives with this host's address; its device lives elsewhere, and
  // the port it names is not a client's of this hub.
  if (const char *hop = xapGetValueF(&copy, "xap-hbeat", "hop");
      hop != nullptr && toInt(hop) > 1) {
    xapLog(XAP_LOG_INF, "Heartbeat from beyond a bridge (hop %d)", toInt(hop));
    return true;
  }
  const char *interval = xapGetValueF(&copy, "xap-hbeat", "interval");
  const char *port = xapGetValueF(&copy, "xap-hbeat", "port");
  if (interval == nullptr) xapLog(XAP_LOG_DBG, "Missing interval in heartbeat");
  if (port == nullptr) xapLog(XAP_LOG_DBG, "Missing port in heartbeat");
  if (interval == nullptr || port == nullptr) return true;
  const int portNumber = toInt(port);
  if (portNumber == gXAP->listenPort) {
    xapLog(XAP_LOG_DBG, "Detected our own heartbeat not forwarding");
    return false;
  }
  // Taken as a 16-bit number, a port outside the range would reach an
  // unrelated one: such a heartbeat changes nothing.
  if (portNumber < 1 || portNumber > 65535) {
    xapLog(XAP_LOG_DBG, "Invalid port %d in heartbeat", portNumber);
    return true;
  }
  const char *cls = xapGetValueF(&copy, "xap-hbeat", "class");
  // The datagrams before this one go to the clients live before it.
  fanout.endRun();
  if (cls != nullptr && std::strcmp(cls, "xap-hbeat.stop") == 0)
    stopHubConnection(portNumber);
  else
    addOrUpdateHubEntry(portNumber, toInt(interval));
  return true;
}

// The receive side of a wake-up: up to kDrainLimit datagrams, each in its
// own buffer with room for the terminator, its sender and a control buffer
// for the arrival interface (IP_PKTINFO). The headers the kernel changes
// are set again before each read, and only those it used.
struct Drain {
  char raw[kDrainLimit][XAP_DATA_LEN];
  sockaddr_in senders[kDrainLimit];
  iovec payloads[kDrainLimit];
  alignas(cmsghdr) unsigned char control[kDrainLimit][hub::kArrivalControlBytes];
  mmsghdr headers[kDrainLimit];
  unsigned used = kDrainLimit;

  // Reads what is pending; the count, or -1 with errno set.
  int read() {
    for (unsigned k = 0; k < used; ++k) {
      payloads[k] = {raw[k], XAP_DATA_LEN - 1};
      headers[k] = mmsghdr{};
      msghdr &h = headers[k].msg_hdr;
      h.msg_name = &senders[k];
      h.msg_namelen = sizeof senders[k];
      h.msg_iov = &payloads[k];
      h.msg_iovlen = 1;
      h.msg_control = control[k];
      h.msg_controllen = sizeof control[k];
    }
    const int got = recvmmsg(gXAP->listenSocket, headers, kDrainLimit,
                             MSG_DONTWAIT, nullptr);
    used = got > 0 ? static_cast<unsigned>(got) : 0;
    return got;
  }
};

Drain drain;

}  // namespace

extern "C" void hubRefreshInterfaceIndex(void) {
  if (!hubOptions.interfaceOnly) return;
  const unsigned index = if_nametoindex(interfaceName);
  if (index != 0) interfaceIndex = index;
}

extern "C" void xapRxBroadcast(int /*fd*/, void * /*userData*/) {
  const int got = drain.read();
  if (got < 0) {
    xapLogErrno(XAP_LOG_ERR, "recvfrom");
    return;
  }
  // In arrival order, each datagram is handled, then added for the clients
  // live at that moment; the sends of the whole drain follow.
  for (unsigned k = 0; k < static_cast<unsigned>(got); ++k) {
    iovec &payload = drain.payloads[k];
    payload.iov_len = drain.headers[k].msg_len;
    if (handleDatagram(drain.raw[k], static_cast<int>(payload.iov_len),
                       drain.senders[k], drain.headers[k].msg_hdr))
      fanout.add(&payload);
  }
  sendFanout();
}

// ---------------------------------------------------------------------------
// Status for the service manager

namespace {

int liveClients() {
  int count = 0;
  for (const HubEntry *e = hubList; e != nullptr; e = e->next)
    count += e->alive == 1 ? 1 : 0;
  return count;
}

// The client count last told, -1 before readiness.
int reportedClients = -1;

// What the hub is doing, for STATUS=; returns the client count it names.
int statusText(char *text, size_t size) {
  const int clients = liveClients();
  if (hubLocalAddress == INADDR_NONE)
    std::snprintf(text, size, "No IPv4 address on %s, relaying what arrives",
                  interfaceName);
  else
    std::snprintf(text, size, "Relaying on %s, address %s, %d client%s",
                  interfaceName, gXAP->interfaceIp, clients,
                  clients == 1 ? "" : "s");
  return clients;
}

}  // namespace

extern "C" void hubReportStatus(void) {
  char status[160];
  reportedClients = statusText(status, sizeof status);
  hubNotifyStatus("%s", status);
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
  const int activated = hubActivatedSocket(gXAP->broadcastAddr.sin_addr.s_addr);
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
  // Timers run in whole seconds: hubWatchdogPing keeps to the rate asked,
  // and a change in the number of clients is told at most once a second.
  xapAddTimeoutAction(
      [](int, void *) {
        hubWatchdogPing();
        if (liveClients() != reportedClients) hubReportStatus();
      },
      1, nullptr);
  char status[160];
  reportedClients = statusText(status, sizeof status);
  char ready[sizeof status + 16];
  std::snprintf(ready, sizeof ready, "READY=1\nSTATUS=%s", status);
  hubNotify(ready);
  xapProcess();
  hubNotify("STOPPING=1");
  return 0;
}
