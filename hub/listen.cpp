// The receive socket: its buffer and the arrival interface of its
// datagrams.
#include "listen.h"

#include <cerrno>
#include <cstring>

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

namespace hub {

bool enableArrivalInterface(int fd) noexcept {
  const int on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
}

bool arrivedOnInterface(const msghdr &message, unsigned ifindex) noexcept {
  for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(&message), c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    return info.ipi_ifindex > 0 &&
           static_cast<unsigned>(info.ipi_ifindex) == ifindex;
  }
  return false;
}

}  // namespace hub
