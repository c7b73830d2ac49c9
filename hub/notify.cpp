// Service manager notifications and socket activation, on the variables
// the service manager sets: $NOTIFY_SOCKET, $WATCHDOG_USEC/$WATCHDOG_PID
// and $LISTEN_FDS/$LISTEN_PID.
#include "notify.h"

#include "xap/text.h"
#include "xap/xap.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The first descriptor a service manager hands over.
constexpr int kListenFdsStart = 3;

using xap::parseWhole;

// The variable names this process: absent, or this process's id.
bool namesThisProcess(const char *name) {
  const char *text = std::getenv(name);
  if (text == nullptr) return true;
  std::uint64_t pid = 0;
  return parseWhole(text, &pid) &&
         pid == static_cast<std::uint64_t>(getpid());
}

std::uint64_t nowUsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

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

// The IPv4 address fd is bound to, when it is an IPv4 UDP socket on
// port 3639.
bool isXapSocket(int fd, in_addr *bound) {
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_DGRAM)
    return false;
  sockaddr_in address{};
  length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      length < sizeof address || address.sin_family != AF_INET ||
      ntohs(address.sin_port) != XAP_PORT)
    return false;
  *bound = address.sin_addr;
  return true;
}

}  // namespace

void hub::ServiceManager::open() noexcept {
  opened_ = true;
  const char *text = std::getenv("NOTIFY_SOCKET");
  if (text == nullptr) return;
  const size_t size = std::strlen(text);
  // A path, or '@' for an abstract name: the '@' becomes the NUL that
  // starts it, and the length counts no terminator.
  if ((text[0] == '/' || text[0] == '@') && size >= 2 &&
      size < sizeof address_.sun_path) {
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, text, size);
    if (text[0] == '@') address_.sun_path[0] = '\0';
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size +
                                     (text[0] == '/' ? 1 : 0));
    socket_ = xap::Descriptor(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  // Nothing the hub starts is to notify in its name.
  unsetenv("NOTIFY_SOCKET");
}

void hub::ServiceManager::notify(const char *state) noexcept {
  if (!opened_) open();
  if (socket_.get() < 0) return;
  sendto(socket_.get(), state, std::strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
         reinterpret_cast<const sockaddr *>(&address_), length_);
}

void hub::ServiceManager::status(const char *format, ...) noexcept {
  // The service manager keeps a status of at most 255 characters.
  char state[7 + 256] = "STATUS=";
  constexpr size_t kPrefix = 7;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(state + kPrefix, sizeof state - kPrefix, format, arguments);
  va_end(arguments);
  notify(state);
}

void hub::ServiceManager::watchdogPing() noexcept {
  if (!watchdogChecked_) {
    watchdogChecked_ = true;
    std::uint64_t usec = 0;
    if (parseWhole(std::getenv("WATCHDOG_USEC"), &usec) && usec > 0 &&
        namesThisProcess("WATCHDOG_PID"))
      halfUsec_ = usec / 2 > 0 ? usec / 2 : 1;
  }
  if (halfUsec_ == 0) return;
  // At most every half interval, the rate the service manager asks for.
  const std::uint64_t now = nowUsec();
  if (pinged_ && now - lastUsec_ < halfUsec_) return;
  notify("WATCHDOG=1");
  pinged_ = true;
  lastUsec_ = now;
}

extern "C" int hubActivatedSocket(in_addr_t broadcast) {
  // How many sockets are the hub's: -1 when the variables cannot be read
  // (a broken service manager), 0 when there are none or they were meant
  // for another process (inherited from it).
  const auto handedOver = []() -> long {
    const char *pidText = std::getenv("LISTEN_PID");
    const char *fdsText = std::getenv("LISTEN_FDS");
    std::uint64_t pid = 0;
    std::uint64_t count = 0;
    if (pidText == nullptr) return 0;
    if (!parseWhole(pidText, &pid)) return -1;
    if (pid != static_cast<std::uint64_t>(getpid()) || fdsText == nullptr)
      return 0;
    if (!parseWhole(fdsText, &count) ||
        count > static_cast<std::uint64_t>(INT32_MAX - kListenFdsStart))
      return -1;
    return static_cast<long>(count);
  };
  const long count = handedOver();
  // Meant for this process or not, they are not passed on.
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDNAMES");
  if (count < 0) {
    errno = EINVAL;
    xapLogErrno(XAP_LOG_CRT, "Socket activation: cannot read LISTEN_FDS");
    std::exit(1);
  }
  if (count == 0) return -1;
  // None of them is inherited by anything the hub starts.
  for (int fd = kListenFdsStart;
       fd < kListenFdsStart + static_cast<int>(count); ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      xapLogErrno(XAP_LOG_CRT, "Socket activation: descriptor %d", fd);
      std::exit(1);
    }
  }
  if (count > 1) {
    xapLog(XAP_LOG_CRT,
           "Socket activation: %d sockets handed over, expected one IPv4 "
           "UDP socket bound to port %d",
           static_cast<int>(count), XAP_PORT);
    std::exit(1);
  }
  const int fd = kListenFdsStart;
  // A bare port in ListenDatagram= makes a dual-stack IPv6 socket, whose
  // IPv4 senders would never match the interface's address.
  in_addr bound{};
  if (!isXapSocket(fd, &bound)) {
    char what[64];
    describeSocket(fd, what, sizeof what);
    xapLog(XAP_LOG_CRT,
           "Socket activation: the socket handed over is %s, not an IPv4 "
           "UDP socket bound to port %d",
           what, XAP_PORT);
    std::exit(1);
  }
  // Broadcasts reach a socket bound to the wildcard or to the broadcast
  // address itself; one bound to a unicast or loopback address hears
  // only datagrams sent to that address.
  if (bound.s_addr != htonl(INADDR_ANY) && bound.s_addr != broadcast) {
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &bound, address, sizeof address);
    xapLog(XAP_LOG_CRT,
           "Socket activation: the socket handed over is bound to %s:%d, "
           "where it hears no xAP broadcasts; bind it to 0.0.0.0:%d",
           address, XAP_PORT, XAP_PORT);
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
