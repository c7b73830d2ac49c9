// The hub and its service manager: readiness, status, watchdog, and the
// socket handed over by socket activation, spoken directly on the service
// manager's documented interfaces ($NOTIFY_SOCKET, $WATCHDOG_USEC,
// $LISTEN_FDS). Every call is a no-op when the hub runs outside a service
// manager (the variables are absent).
#pragma once

#include "xap/netif.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace hub {

// The hub's link to its service manager: the notification socket and the
// watchdog's timing, held by the hub's state.
class ServiceManager {
 public:
  // Sends one notification, newline-separated KEY=VALUE lines ("READY=1",
  // "STATUS=text", ...), as one datagram to $NOTIFY_SOCKET (a path, or an
  // abstract socket written with a leading '@'). The variable is read and
  // unset at the first call, the socket made then and kept (and closed
  // with this object). Never waits: a notification that the service
  // manager's queue cannot take is dropped. Logs nothing; a failed send is
  // ignored.
  void notify(const char *state) noexcept;

  // Sends "STATUS=" and the formatted text (cut to 255 characters).
  void status(const char *format, ...) noexcept
      __attribute__((format(printf, 2, 3)));

  // Pings the watchdog ("WATCHDOG=1") at half the interval in
  // $WATCHDOG_USEC, when $WATCHDOG_PID is absent or names this process.
  // Cheap: safe to call on every pass of a loop.
  void watchdogPing() noexcept;

 private:
  void open() noexcept;

  bool opened_ = false;
  xap::Descriptor socket_;  // none: nowhere to send
  sockaddr_un address_{};
  socklen_t length_ = 0;
  bool watchdogChecked_ = false;
  bool pinged_ = false;
  std::uint64_t halfUsec_ = 0;  // 0: no watchdog asked for
  std::uint64_t lastUsec_ = 0;
};

}  // namespace hub

/* The socket handed over by socket activation ($LISTEN_FDS descriptors
 * from 3 on, for the process $LISTEN_PID names), made close-on-exec and
 * non-blocking, or -1 when there is none. The variables are unset either
 * way. broadcast is the interface's broadcast address (network byte
 * order), the one address besides 0.0.0.0 where a socket hears xAP
 * broadcasts. Unreadable variables, more than one socket, or a socket
 * that is not IPv4 UDP bound to 0.0.0.0 or broadcast at port 3639 end
 * the process with status 1 after a crt line. The caller owns the socket. */
extern "C" int hubActivatedSocket(in_addr_t broadcast);
