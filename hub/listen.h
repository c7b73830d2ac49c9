// The receive socket, port 3639: its buffer, the arrival interface of its
// datagrams, and the reading of everything pending in one call.
#pragma once

#include "xap/xap.h"

#include <netinet/in.h>
#include <sys/socket.h>

/* Asks for a receive buffer of bytes on fd: SO_RCVBUFFORCE, which only a
 * process with CAP_NET_ADMIN may use and which passes the system's limit
 * (net.core.rmem_max), else SO_RCVBUF, which the kernel caps at that
 * limit. Logs the size obtained at inf, at wrn when it is less than asked
 * for, and a failure as the errno pair at err; never ends the process. */
extern "C" void hubSetReceiveBuffer(int fd, int bytes);

namespace hub {

// Asks for the arrival interface of each datagram the receive socket fd
// delivers (IP_PKTINFO). False, errno set, when the socket refuses. Logs
// nothing.
bool enableArrivalInterface(int fd) noexcept;

// Room for the control data a receive with IP_PKTINFO delivers.
inline constexpr unsigned kArrivalControlBytes = 64;

// Whether the datagram received with message arrived on the interface of
// index ifindex, as its IP_PKTINFO says. False when it carries none.
bool arrivedOnInterface(const msghdr &message, unsigned ifindex) noexcept;

// Datagrams read per wake-up: enough to share the system calls of a
// burst among 64, few enough that the timers behind it run on time.
inline constexpr unsigned kDrainLimit = 64;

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

}  // namespace hub
