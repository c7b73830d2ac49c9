// The clients' loopback ports: the probe of a port and the relay socket's
// error queue.
#include "ports.h"

#include "xap/netif.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>

namespace hub {

bool loopbackPortHeld(int port) noexcept {
  const xap::Descriptor probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return true;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return bind(probe.get(), reinterpret_cast<sockaddr *>(&address),
              sizeof address) != 0;
}

bool enableRelayErrors(int fd) noexcept {
  const int on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
}

void takeUnreachableReports(
    int fd, void (*report)(const UnreachableReport &)) noexcept {
  // Every message read uses up a turn, including those skipped below as not concerning a loopback
  // port.
  for (int taken = 0; taken < 1024; ++taken) {
    // The failed datagram's content is not needed: one byte is taken and the rest is cut off,
    // while the address and control data still arrive whole.
    char data[1];
    iovec payload{data, sizeof data};
    sockaddr_in destination{};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // An empty queue ends the loop here with EAGAIN; any other failure ends it the same way.
    if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    // The name is the destination of the datagram that failed.
    if (destination.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      // The error, then the address of whoever raised it.
      struct {
        sock_extended_err error;
        sockaddr_in offender;
      } raised{};
      // Without the test, a length shorter than the header would wrap round to a huge unsigned
      // value.
      const size_t length =
          c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
      // Copies no more than was delivered; whatever is missing stays zero from the initialisation.
      std::memcpy(&raised, CMSG_DATA(c), std::min(length, sizeof raised));
      const sock_extended_err &error = raised.error;
      if (length < sizeof error || error.ee_errno != ECONNREFUSED) continue;
      const bool local = error.ee_origin == SO_EE_ORIGIN_LOCAL;
      if (!local && !(error.ee_origin == SO_EE_ORIGIN_ICMP &&
                      error.ee_type == ICMP_DEST_UNREACH &&
                      error.ee_code == ICMP_PORT_UNREACH))
        continue;
      const bool named = length >= sizeof raised &&
                         raised.offender.sin_family == AF_INET;
      const in_addr_t offender = named ? raised.offender.sin_addr.s_addr : 0;
      report({ntohs(destination.sin_port),
              local || offender == htonl(INADDR_LOOPBACK), offender});
    }
  }
}

}  // namespace hub
