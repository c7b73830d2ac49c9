// The relay: the fan-out of datagrams to the live clients, the reports of
// gone ports it brings, and hubRelay.
#include "relay.h"

#include "hub.h"
#include "ports.h"
#include "registry.h"

#include <arpa/inet.h>

namespace {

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
  if (!hub::isLive(report.port)) return;
  if (hub::loopbackPortHeld(report.port)) {
    xapLog(XAP_LOG_DBG, "Port %d reported unreachable but held, kept",
           report.port);
    return;
  }
  hub::dropGonePort(report.port);
}

}  // namespace

namespace hub {

Fanout::Fanout() noexcept {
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

void Fanout::add(iovec *payload) noexcept {
  xapLog(XAP_LOG_DBG, "Tx xAP packet length %zu\n%s", payload->iov_len,
         static_cast<const char *>(payload->iov_base));
  if (XAP_LOG_INF <= getLoglevel())
    forEachLive([](const HubEntry &e) {
      xapLog(XAP_LOG_INF, "Relayed to %d", e.port);
    });
  if (runLength == xap::kDrainLimit) endRun();
  run[runLength++] = payload;
}

void Fanout::endRun() noexcept {
  if (runLength == 0) return;
  forEachLive([this](const HubEntry &e) {
    const uint16_t port = htons(static_cast<uint16_t>(e.port));
    for (unsigned k = 0; k < runLength; ++k) {
      if (count == kSendLimit) sendQueued();
      destinations[count].sin_port = port;
      messages[count].msg_hdr.msg_iov = run[k];
      ++count;
    }
  });
  runLength = 0;
}

void Fanout::send() noexcept {
  endRun();
  sendQueued();
  // Afterwards, since dropping a gone port changes the registry.
  takeUnreachableReports(gXAP->broadcastSocket, onUnreachable);
}

// Sends every message, in order; a failed one is skipped and the rest go
// on (xap::sendEach). Failed sends are not reported.
void Fanout::sendQueued() noexcept {
  xap::sendEach(gXAP->broadcastSocket, messages, count);
  count = 0;
}

}  // namespace hub

// The receive handler relays through the fan-out of the hub's state; this
// one sends the single datagram of lastMessage, through a fan-out of its
// own.
extern "C" void hubRelay(void) {
  ParsedMessage &msg = gXAP->lastMessage;
  iovec payload{msg.raw, static_cast<size_t>(msg.rawLength)};
  hub::Fanout fanout;
  fanout.add(&payload);
  fanout.send();
}
