// Private to the runtime and the hub: the datagrams of one wake-up, read
// in one call (Drain) and sent in as few calls as the kernel takes
// (sendEach). The hub's receive and fan-out, the runtime's receive for a
// program that takes the datagrams itself and the link's broadcasts all
// go through these. The C library alone.
#pragma once

#include "xap/xap.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace xap {

// Datagrams read per wake-up: enough to share the system calls of a
// burst among 64, few enough that the timers behind it run on time.
inline constexpr unsigned kDrainLimit = 64;

// Room for the control data a receive with IP_PKTINFO delivers.
inline constexpr unsigned kArrivalControlBytes = 64;

// The receive side of a wake-up: up to kDrainLimit datagrams, each in its
// own buffer with room for the terminator, its sender and a control buffer
// for the arrival interface. The headers the kernel changes are set again
// before each read, and only those it used. Datagram k is raw[k], of
// headers[k].msg_len bytes.
struct Drain {
  char raw[kDrainLimit][XAP_DATA_LEN];
  sockaddr_in senders[kDrainLimit];
  iovec payloads[kDrainLimit];
  alignas(cmsghdr) unsigned char control[kDrainLimit][kArrivalControlBytes];
  mmsghdr headers[kDrainLimit];
  unsigned used = kDrainLimit;

  // Reads what is pending on fd without waiting; the count, or -1 with
  // errno set. Logs nothing.
  int read(int fd) noexcept;
};

// Sends messages[0..count) on fd, in order, in as few sendmmsg calls as
// the kernel takes. A message that fails is skipped and the rest go on,
// except that ECONNREFUSED, which a report of an earlier send's
// unreachable port raises on whatever send comes next, sends the same
// message once more. Returns how many were not sent, with errno that of
// the last failure; 0 leaves errno alone. Logs nothing.
unsigned sendEach(int fd, mmsghdr *messages, unsigned count) noexcept;

// How many datagrams the endpoint's receive listener has read since the
// start, whichever way it reads them: the number of the one being handled.
unsigned long datagramsReceived() noexcept;

}  // namespace xap
