// The hub: start-up and identity, the receive handler, the client
// registry, the relay and the reaper.
#include "hub.h"

#include "notify.h"
#include "options.h"

#include "xap/version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {
HubEntry *hubList = nullptr;
const int reapTimeSecs = 10;
char *interfaceName = const_cast<char *>("eth0");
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
  for (HubEntry *entry = hubList; entry != nullptr; entry = entry->next)
    if (entry->port == port) return entry;
  return nullptr;
}

void setAlive(HubEntry *entry, int interval) {
  entry->alive = 1;
  entry->timeToLive = clampToInt(2LL * interval);
  entry->interval = interval;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

extern "C" void addOrUpdateHubEntry(int port, int interval) {
  xapLog(XAP_LOG_DBG, "port %d interval %d", port, interval);
  if (HubEntry *entry = findHubEntry(port)) {
    xapLog(XAP_LOG_INF, "Heartbeat for port %d", port);
    setAlive(entry, interval);
    return;
  }
  auto *entry = static_cast<HubEntry *>(std::calloc(1, sizeof(HubEntry)));
  if (entry == nullptr) {
    // The client stays unknown; its next heartbeat tries again.
    xapLog(XAP_LOG_ERR, "Out of memory, port %d not connected", port);
    return;
  }
  entry->port = port;
  entry->next = hubList;
  hubList = entry;
  xapLog(XAP_LOG_INF, "Connected port %d", port);
  setAlive(entry, interval);
}

extern "C" void stopHubConnection(int port) {
  if (HubEntry *entry = findHubEntry(port)) {
    xapLog(XAP_LOG_INF, "Disconnecting port %d due xap-hbeat.stop", port);
    entry->alive = 0;
  }
}

extern "C" void reapHubConnections(int interval, void * /*userData*/) {
  for (HubEntry *entry = hubList; entry != nullptr; entry = entry->next) {
    if (entry->alive != 1) continue;
    entry->timeToLive =
        clampToInt(static_cast<long long>(entry->timeToLive) - interval);
    if (entry->timeToLive <= 0) {
      xapLog(XAP_LOG_INF, "Disconnecting port %d due to loss of heartbeat",
             entry->port);
      entry->alive = 0;
    }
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

  // Sends every message, in order. Failures are not reported: the
  // message that failed is skipped and the rest go on.
  void sendQueued() {
    for (unsigned done = 0; done < count;) {
      const int sent =
          sendmmsg(gXAP->broadcastSocket, messages + done, count - done, 0);
      done += sent > 0 ? static_cast<unsigned>(sent) : 1;
    }
    count = 0;
  }
};

Fanout fanout;

}  // namespace

extern "C" void hubRelay(void) {
  ParsedMessage &msg = gXAP->lastMessage;
  iovec payload{msg.raw, static_cast<size_t>(msg.rawLength)};
  fanout.add(&payload);
  fanout.send();
}

// ---------------------------------------------------------------------------
// Receive

namespace {

// The receive socket's user data: the local address.
const in_addr_t *listenerAddress = nullptr;

// The address that marks a datagram as sent from this host.
in_addr_t localAddress() { return *listenerAddress; }

// Handles one received datagram as the receive algorithm says: its log
// lines and, for a local heartbeat, the registry update. data holds length
// bytes and room for a terminator; ifindex is the interface it arrived on,
// -1 when not known. Returns whether the datagram is to be relayed.
bool handleDatagram(char *data, int length, const sockaddr_in &sender,
                    int /*ifindex*/) {
  if (length == 0) return false;
  xapLog(XAP_LOG_INF, "Message from client %s:%d", inet_ntoa(sender.sin_addr),
         ntohs(sender.sin_port));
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
  alignas(cmsghdr) unsigned char
      control[kDrainLimit][CMSG_SPACE(sizeof(in_pktinfo))];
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

  // The interface datagram k arrived on, -1 when the socket does not say.
  int arrivalInterface(unsigned k) {
    msghdr &h = headers[k].msg_hdr;
    for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        return info.ipi_ifindex;
      }
    }
    return -1;
  }
};

Drain drain;

}  // namespace

extern "C" void xapRxBroadcast(int /*fd*/, void *userData) {
  listenerAddress = static_cast<const in_addr_t *>(userData);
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
                       drain.senders[k], drain.arrivalInterface(k)))
      fanout.add(&payload);
  }
  fanout.send();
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
  discoverBroadcastNetwork(&gXAP->broadcastAddr, &gXAP->broadcastSocket,
                           &gXAP->interfaceIp, interfaceName);
  discoverHub(&gXAP->listenPort, &gXAP->listenSocket, &gXAP->broadcastAddr);
  if (gXAP->listenPort != XAP_PORT) {
    xapLog(XAP_LOG_CRT, "Port %d not available", XAP_PORT);
    return 1;
  }

  char source[64];
  std::snprintf(source, sizeof source, "tavix.hub.RaspberryPi-%s",
                gXAP->interfaceIp);
  int octets[4] = {0, 0, 0, 0};
  std::sscanf(gXAP->interfaceIp, "%d.%d.%d.%d", &octets[0], &octets[1],
              &octets[2], &octets[3]);
  char uid[20];
  std::snprintf(uid, sizeof uid, "FF.00A5DC%02x:0000",
                static_cast<unsigned>(octets[3]) & 0xffu);
  std::printf("Source %s UID %s\n", source, uid);
  gXAP->uidText = strdup(uid);
  gXAP->sourceAddr = strdup(source);
  if (gXAP->uidText == nullptr || gXAP->sourceAddr == nullptr) {
    xapLog(XAP_LOG_CRT, "Out of memory");
    return 1;
  }

  xapAddTimeoutAction(heartbeatHandler, XAP_HEARTBEAT_SECS, nullptr);
  xapAddTimeoutAction(reapHubConnections, reapTimeSecs, nullptr);
  in_addr_t localAddress = inet_addr(gXAP->interfaceIp);
  xapAddSocketListener(gXAP->listenSocket, xapRxBroadcast, &localAddress);
  xapProcess();
  return 0;
}
