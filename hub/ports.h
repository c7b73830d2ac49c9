// The clients' loopback ports: whether anybody holds one, and which ones
// the relay socket reports gone. System-call wrappers: they log nothing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

namespace hub {

// Whether anything holds UDP port `port` on 127.0.0.1. A test bind that
// succeeds shows that nobody does; the socket is closed at once. Any
// failure of the test (the port held, no descriptor left, no privilege
// for the port) counts as held.
bool loopbackPortHeld(int port) noexcept;

// Asks for the errors of the relay socket fd in its error queue (ICMP
// port unreachable for a client that has gone). False, errno set, when
// the socket refuses.
bool enableRelayErrors(int fd) noexcept;

// A report that a datagram the relay socket sent to 127.0.0.1 found its
// port unreachable. Anyone who can reach the host can send such a report
// (an ICMP error quoting the relay socket's port); only one raised on this
// host is worth believing, and even that one only until a probe finds the
// port held.
struct UnreachableReport {
  int port;
  // Raised on this host: by the kernel itself (SO_EE_ORIGIN_LOCAL), or an
  // ICMP error whose sender is 127.0.0.1, which the kernel never accepts
  // from another host.
  bool fromThisHost;
  // The report's sender (network byte order); INADDR_ANY when it names
  // none.
  in_addr_t offender;
};

// Reads the error queue of the relay socket fd without blocking and calls
// report with each 127.0.0.1 port reported unreachable. Bounded: at most
// 1024 reports per call; the rest wait for the next one.
void takeUnreachableReports(int fd,
                            void (*report)(const UnreachableReport &)) noexcept;

}  // namespace hub
