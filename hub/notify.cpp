// Service manager notifications and socket activation. Without libsystemd
// every call is a no-op and the hub binds its port itself.
#include "notify.h"

#ifdef XAP_HAVE_SYSTEMD

#include "xap/xap.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace {

// What a handed-over socket is, for the refusal: "IPv6 UDP, port 3639".
void describeSocket(int fd, char *text, size_t size) {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length);
  length = sizeof type;
  getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
  if (domain != AF_INET && domain != AF_INET6) {
    std::snprintf(text, size, "no internet socket");
    return;
  }
  const char *family = domain == AF_INET ? "IPv4" : "IPv6";
  const char *kind = type == SOCK_DGRAM    ? "UDP"
                     : type == SOCK_STREAM ? "TCP"
                                           : "other";
  sockaddr_storage address{};
  length = sizeof address;
  int port = -1;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
    if (address.ss_family == AF_INET)
      port = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    else if (address.ss_family == AF_INET6)
      port = ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
  }
  if (port >= 0)
    std::snprintf(text, size, "%s %s, port %d", family, kind, port);
  else
    std::snprintf(text, size, "%s %s", family, kind);
}

std::uint64_t nowUsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

struct Watchdog {
  bool checked = false;
  bool pinged = false;
  std::uint64_t halfUsec = 0;  // 0: no watchdog asked for
  std::uint64_t lastUsec = 0;
};
Watchdog watchdog;

}  // namespace

extern "C" void hubNotify(const char *state) { sd_notify(0, state); }

extern "C" void hubWatchdogPing(void) {
  if (!watchdog.checked) {
    watchdog.checked = true;
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog.halfUsec = usec / 2;
  }
  if (watchdog.halfUsec == 0) return;
  // At most every half interval, the rate the service manager asks for.
  const std::uint64_t now = nowUsec();
  if (watchdog.pinged && now - watchdog.lastUsec < watchdog.halfUsec) return;
  sd_notify(0, "WATCHDOG=1");
  watchdog.pinged = true;
  watchdog.lastUsec = now;
}

extern "C" int hubActivatedSocket(void) {
  const int count = sd_listen_fds(1);
  if (count == 0) return -1;
  if (count < 0) {
    errno = -count;
    xapLogErrno(XAP_LOG_CRT, "Socket activation: cannot read LISTEN_FDS");
    std::exit(1);
  }
  if (count > 1) {
    xapLog(XAP_LOG_CRT,
           "Socket activation: %d sockets handed over, expected one IPv4 "
           "UDP socket bound to port %d",
           count, XAP_PORT);
    std::exit(1);
  }
  const int fd = SD_LISTEN_FDS_START;
  // A bare port in ListenDatagram= makes a dual-stack IPv6 socket, whose
  // IPv4 senders would never match the interface's address.
  if (sd_is_socket_inet(fd, AF_INET, SOCK_DGRAM, -1, XAP_PORT) <= 0) {
    char what[64];
    describeSocket(fd, what, sizeof what);
    xapLog(XAP_LOG_CRT,
           "Socket activation: the socket handed over is %s, not an IPv4 "
           "UDP socket bound to port %d",
           what, XAP_PORT);
    std::exit(1);
  }
  // Non-blocking, as a socket the hub binds itself: a listener never
  // waits in recvfrom.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    xapLogErrno(XAP_LOG_CRT, "Socket activation: cannot make the socket "
                             "non-blocking");
    std::exit(1);
  }
  xapLog(XAP_LOG_INF, "Acquired broadcast socket, port %d, from the service "
                      "manager", XAP_PORT);
  return fd;
}

#else

extern "C" void hubNotify(const char * /*state*/) {}
extern "C" void hubWatchdogPing(void) {}
extern "C" int hubActivatedSocket(void) { return -1; }

#endif
