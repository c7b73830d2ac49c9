// The receive handler: each datagram that reaches port 3639, what it says
// to the registry, and its relay.
#include "context.h"
#include "hub.h"
#include "registry.h"

#include "xap/fields.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// Handles one received datagram as the receive algorithm says: its log
// lines and, for a local heartbeat, the registry update. data holds length
// bytes and room for a terminator; header is the one it was received
// with (its arrival interface, for --interface-only). Returns whether the
// datagram is to be relayed.
bool handleDatagram(hub::Hub &hub, char *data, int length,
                    const sockaddr_in &sender, const msghdr &header) {
  if (length == 0) return false;
  xapLog(XAP_LOG_INF, "Message from client %s:%d", inet_ntoa(sender.sin_addr),
         ntohs(sender.sin_port));
  if (hub.options.interfaceOnly &&
      !hub::arrivedOnInterface(header, hub.interfaceIndex)) {
    xapLog(XAP_LOG_INF, "Message arrived on another interface, not relayed");
    return false;
  }
  data[length] = '\0';
  xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", data);

  // A local application broadcasts through the interface, so its
  // datagrams arrive with the interface's address; 127.0.0.1 is remote.
  if (sender.sin_addr.s_addr != hub.localAddress) {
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
  // the port it names is not a client's of this hub. One whose hop is
  // there but is no hop may have crossed one too: it registers nothing.
  if (const char *hopText = xapGetValueF(&copy, "xap-hbeat", "hop")) {
    long hop = 0;
    if (!xap::readHop(hopText, &hop)) {
      xapLog(XAP_LOG_INF, "Heartbeat from beyond a bridge (hop unreadable)");
      return true;
    }
    if (hop > 1) {
      xapLog(XAP_LOG_INF, "Heartbeat from beyond a bridge (hop %ld)", hop);
      return true;
    }
  }
  const char *interval = xapGetValueF(&copy, "xap-hbeat", "interval");
  const char *port = xapGetValueF(&copy, "xap-hbeat", "port");
  if (interval == nullptr) xapLog(XAP_LOG_DBG, "Missing interval in heartbeat");
  if (port == nullptr) xapLog(XAP_LOG_DBG, "Missing port in heartbeat");
  if (interval == nullptr || port == nullptr) return true;
  // Taken as a 16-bit number, a port outside the range would reach an
  // unrelated one: such a heartbeat changes nothing.
  long portRead = 0;
  if (!xap::readPort(port, &portRead)) {
    xapLog(XAP_LOG_DBG, "Invalid port %.16s in heartbeat", port);
    return true;
  }
  const int portNumber = static_cast<int>(portRead);
  if (portNumber == gXAP->listenPort) {
    xapLog(XAP_LOG_DBG, "Detected our own heartbeat not forwarding");
    return false;
  }
  long seconds = 0;
  const char *cls = xapGetValueF(&copy, "xap-hbeat", "class");
  // The datagrams before this one go to the clients live before it.
  hub.fanout.endRun();
  if (cls != nullptr && std::strcmp(cls, "xap-hbeat.stop") == 0)
    stopHubConnection(portNumber);
  else
    // An interval that is not one leaves the client live until the next
    // reaper run, as one of 0 does.
    addOrUpdateHubEntry(portNumber, xap::readInterval(interval, &seconds)
                                        ? static_cast<int>(seconds)
                                        : 0);
  return true;
}

}  // namespace

extern "C" void xapRxBroadcast(int /*fd*/, void *userData) {
  hub::Hub &hub = hub::Hub::ofLocalAddress(userData);
  xap::Drain &drain = hub.drain;
  const int got = drain.read(gXAP->listenSocket);
  if (got < 0) {
    xapLogErrno(XAP_LOG_ERR, "recvfrom");
    return;
  }
  // In arrival order, each datagram is handled, then added for the clients
  // live at that moment; the sends of the whole drain follow.
  for (unsigned k = 0; k < static_cast<unsigned>(got); ++k) {
    iovec &payload = drain.payloads[k];
    payload.iov_len = drain.headers[k].msg_len;
    if (handleDatagram(hub, drain.raw[k], static_cast<int>(payload.iov_len),
                       drain.senders[k], drain.headers[k].msg_hdr))
      hub.fanout.add(&payload);
  }
  hub.fanout.send();
}
