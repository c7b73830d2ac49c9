// Transmit: every message leaves as one broadcast datagram on port 3639.
#include "xap/xap.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

extern "C" void xapSend(const char *msg) {
  xapLog(XAP_LOG_INF, "send\n%s", msg);
  const ssize_t sent =
      sendto(gXAP->broadcastSocket, msg, strlen(msg), 0,
             reinterpret_cast<const sockaddr *>(&gXAP->broadcastAddr),
             sizeof gXAP->broadcastAddr);
  if (sent < 0) xapLogErrno(XAP_LOG_ERR, "Tx xAP packet");
}
