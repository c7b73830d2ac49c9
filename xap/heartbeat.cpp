// Heartbeats: their text, the alive heartbeat sent by the timer that
// start-up adds, and the stop heartbeat sent by the handler of SIGTERM and
// SIGINT, which leaves the loop its log line and the request to return.
#include "xap/xap.h"

#include "xap/heartbeat.h"
#include "xap/netif.h"
#include "xap/text.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

bool xap::composeHeartbeat(char *buffer, size_t size, const char *cls,
                           int interval) {
  xap::BoundedText text(buffer, size);
  text.put("xap-hbeat\n{\nv=13\nhop=1\nuid=");
  text.put(gXAP->uidText);
  text.put("\nclass=");
  text.put(cls);
  text.put("\nsource=");
  text.put(gXAP->sourceAddr);
  text.put("\ninterval=");
  text.put(static_cast<long>(interval));
  text.put("\nport=");
  text.put(static_cast<long>(gXAP->listenPort));
  text.put("\npid=");
  text.put(gXAP->interfaceIp);
  text.put(":");
  text.put(static_cast<long>(getpid()));
  text.put("\n}\n");
  if (text.fits()) return true;
  if (size != 0) buffer[0] = '\0';
  return false;
}

namespace {

// The signal handler's own buffer. Every stop heartbeat of a process has
// the same text, so a second signal rewrites the same bytes; the loop's
// thread reads them only to log them.
char stopHeartbeat[XAP_DATA_LEN];
std::atomic<int> stopSendsToLog{0};
// Set by the signal handler, taken by the loop at the start of its next
// pass: a signal that meets a callback ends the loop as one that meets
// the wait does.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free,
              "the signal handler needs a lock-free flag");
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler needs a lock-free counter");

}  // namespace

extern "C" void heartbeatHandler(int interval, void * /*userData*/) {
  // A heartbeat cannot leave an interface without an address; the first
  // one after the address returns goes out a second later.
  if (!xap::interfaceHasAddress()) return;
  char message[XAP_DATA_LEN];
  if (!xap::composeHeartbeat(message, sizeof message, "xap-hbeat.alive",
                        interval)) {
    xapLog(XAP_LOG_ERR, "Heartbeat does not fit its buffer, not sent");
    return;
  }
  xapSend(message);
}

extern "C" void termHandler(int /*signum*/) {
  const int savedErrno = errno;
  if (xap::composeHeartbeat(stopHeartbeat, sizeof stopHeartbeat, "xap-hbeat.stop",
                       XAP_HEARTBEAT_SECS)) {
    sendto(gXAP->broadcastSocket, stopHeartbeat, std::strlen(stopHeartbeat),
           0, reinterpret_cast<const sockaddr *>(&gXAP->broadcastAddr),
           sizeof gXAP->broadcastAddr);
    stopSendsToLog.fetch_add(1);
  }
  stopRequested.store(true);
  errno = savedErrno;
}

bool xap::takeStopRequest() { return stopRequested.exchange(false); }

void xap::logSignalSends() {
  for (int n = stopSendsToLog.exchange(0); n > 0; --n)
    xapLog(XAP_LOG_INF, "send\n%s", stopHeartbeat);
}
