// The receive buffer of the hub's own socket.
#include "listen.h"

#include "xap/xap.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

extern "C" void hubSetReceiveBuffer(int fd, int bytes) {
  // Root passes the system's limit; anyone else gets at most the limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    xapLogErrno(XAP_LOG_ERR, "Cannot set a receive buffer of %d bytes", bytes);
    return;
  }
  // The kernel doubles the size asked for, to cover its bookkeeping, and
  // reports the doubled size.
  int obtained = 0;
  socklen_t length = sizeof obtained;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &obtained, &length);
  obtained /= 2;
  if (obtained < bytes)
    xapLog(XAP_LOG_WRN,
           "Receive buffer %d bytes, less than the %d asked for "
           "(net.core.rmem_max)",
           obtained, bytes);
  else
    xapLog(XAP_LOG_INF, "Receive buffer %d bytes", obtained);
}
