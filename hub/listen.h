// The receive socket, port 3639: its buffer and the arrival interface of
// its datagrams (read a drain at a time, xap/datagrams.h).
#pragma once

#include "xap/datagrams.h"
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

// Whether the datagram received with message arrived on the interface of
// index ifindex, as its IP_PKTINFO says. False when it carries none.
bool arrivedOnInterface(const msghdr &message, unsigned ifindex) noexcept;

}  // namespace hub
