// The interface's IPv4 configuration: reading it, and following it while
// the event loop runs (addresses change under a running endpoint: a new
// DHCP lease, Wi-Fi that drops and comes back).
#include "xap/xap.h"

#include "xap/loop.h"
#include "xap/netif.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

bool queryInterface(int sock, unsigned long request, const char *name,
                    in_addr *result) {
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  ifr.ifr_addr.sa_family = AF_INET;
  if (std::strlen(name) >= sizeof ifr.ifr_name) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(ifr.ifr_name, name, std::strlen(name) + 1);
  if (ioctl(sock, request, &ifr) < 0) return false;
  sockaddr_in address;
  std::memcpy(&address, &ifr.ifr_addr, sizeof address);
  *result = address.sin_addr;
  return true;
}

}  // namespace

xap::ReadResult xap::readInterface(int sock, const char *name,
                                   InterfaceConfig *config) {
  if (!queryInterface(sock, SIOCGIFADDR, name, &config->address))
    return ReadResult::kNoAddress;
  if (!queryInterface(sock, SIOCGIFNETMASK, name, &config->netmask))
    return ReadResult::kNoNetmask;
  return ReadResult::kOk;
}

int xap::openAddressEvents(unsigned moreGroups) noexcept {
  xap::Descriptor fd(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            NETLINK_ROUTE));
  if (fd.get() < 0) return -1;
  sockaddr_nl address;
  std::memset(&address, 0, sizeof address);
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_IPV4_IFADDR | moreGroups;
  if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) <
      0) {
    const int error = errno;
    fd = xap::Descriptor();
    errno = error;
    return -1;
  }
  return fd.release();
}

void xap::drainAddressEvents(int fd) noexcept {
  // Which address changed does not matter: the interface is asked again.
  // Bounded, so a flood of events cannot hold the loop; what is left
  // wakes it again.
  char buffer[8192];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // ENOBUFS means events were lost: asking again covers them too.
    if (n < 0 && errno != ENOBUFS && errno != EINTR) return;
  }
}

// ---------------------------------------------------------------------------
// Following the interface

namespace {

// Re-queried on this period where address events cannot be had.
constexpr int kRequerySecs = 2;

struct Watch {
  char name[IF_NAMESIZE] = "";
  xapInterfaceCallback callback = nullptr;
  void *userData = nullptr;
  bool hasAddress = false;
  xap::InterfaceConfig current;
};

Watch watch;

// The stop heartbeat's signal handler reads the address text and the
// broadcast address: it must see the old or the new ones whole.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;

 private:
  sigset_t saved_;
};

void recheck() {
  xap::InterfaceConfig config;
  if (xap::readInterface(gXAP->broadcastSocket, watch.name, &config) !=
      xap::ReadResult::kOk) {
    if (!watch.hasAddress) return;
    watch.hasAddress = false;
    // The context keeps the last address: heartbeats wait for one to
    // return, other sends fail until it does.
    xapLog(XAP_LOG_WRN, "%s: no IPv4 address, waiting for one", watch.name);
    if (watch.callback != nullptr) watch.callback(0, watch.userData);
    return;
  }
  if (watch.hasAddress &&
      config.address.s_addr == watch.current.address.s_addr &&
      config.netmask.s_addr == watch.current.netmask.s_addr)
    return;
  watch.hasAddress = true;
  watch.current = config;

  char address[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &config.address, address, sizeof address);
  {
    SignalsBlocked blocked;
    // discoverBroadcastNetwork made the text's buffer big enough for
    // any dotted quad.
    std::memcpy(gXAP->interfaceIp, address, std::strlen(address) + 1);
    gXAP->broadcastAddr.sin_addr.s_addr =
        xap::broadcastOf(config.address.s_addr, config.netmask.s_addr);
  }
  char netmask[INET_ADDRSTRLEN];
  char broadcast[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &config.netmask, netmask, sizeof netmask);
  inet_ntop(AF_INET, &gXAP->broadcastAddr.sin_addr, broadcast,
            sizeof broadcast);
  xapLog(XAP_LOG_NTC, "%s: address %s netmask %s, xAP broadcasts on %s:%d",
         watch.name, address, netmask, broadcast, XAP_PORT);

  // Announce the new address soon; a second's delay lets a hub on this
  // host notice the change first, so it knows the heartbeat as local.
  if (TimeoutAction *heartbeat = xapFindTimeoutByFunc(heartbeatHandler))
    heartbeat->nextDue = xap::monotonicSeconds() + 1;
  if (watch.callback != nullptr) watch.callback(1, watch.userData);
}

void onAddressEvent(int fd, void * /*userData*/) {
  xap::drainAddressEvents(fd);
  recheck();
}

void onRequery(int /*interval*/, void * /*userData*/) { recheck(); }

}  // namespace

bool xap::interfaceHasAddress() noexcept {
  return watch.name[0] == '\0' || watch.hasAddress;
}

extern "C" void xapFollowInterface(const char *interfaceName,
                                   xapInterfaceCallback callback,
                                   void *userData) {
  if (interfaceName == nullptr) interfaceName = "eth0";
  strlcpy(watch.name, interfaceName, sizeof watch.name);
  watch.callback = callback;
  watch.userData = userData;
  watch.hasAddress =
      xap::readInterface(gXAP->broadcastSocket, watch.name, &watch.current) ==
      xap::ReadResult::kOk;

  // Lives as long as the process, like the context's other sockets.
  xap::Descriptor events(xap::openAddressEvents());
  if (events.get() >= 0 &&
      xapAddSocketListener(events.get(), onAddressEvent, nullptr) != nullptr) {
    events.release();
    return;
  }
  events = xap::Descriptor();
  xapLog(XAP_LOG_INF, "No address events, asking %s every %d s", watch.name,
         kRequerySecs);
  xapAddTimeoutAction(onRequery, kRequerySecs, nullptr);
}

extern "C" int xapInterfaceHasAddress(const char *interfaceName) {
  const xap::Descriptor sock(socket(AF_INET, SOCK_DGRAM, 0));
  xap::InterfaceConfig config;
  return sock.get() >= 0 &&
         xap::readInterface(sock.get(), interfaceName, &config) ==
             xap::ReadResult::kOk;
}

extern "C" void xapWaitForInterface(const char *interfaceName,
                                    void (*tick)(void)) {
  // Subscribed before the first look, so an address that arrives in
  // between still wakes the wait.
  const xap::Descriptor events(xap::openAddressEvents());
  while (xapInterfaceHasAddress(interfaceName) == 0) {
    if (tick != nullptr) tick();
    if (events.get() >= 0) {
      pollfd ready{events.get(), POLLIN, 0};
      if (poll(&ready, 1, 1000) > 0) xap::drainAddressEvents(events.get());
    } else {
      const timespec second{1, 0};
      nanosleep(&second, nullptr);
    }
  }
}
