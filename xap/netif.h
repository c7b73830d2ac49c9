// Private to the runtime: reading an interface's IPv4 configuration, the
// one way both start-up and the address watcher do it.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

namespace xap {

// A descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// An interface's IPv4 address and netmask, in network byte order.
struct InterfaceConfig {
  in_addr address{};
  in_addr netmask{};
};

// The subnet broadcast address: address OR (NOT netmask), bitwise on the
// network-order values, which gives a network-order result.
constexpr in_addr_t broadcastOf(in_addr_t address, in_addr_t netmask) {
  return address | ~netmask;
}

enum class ReadResult { kOk, kNoAddress, kNoNetmask };

// Asks the interface for its address (SIOCGIFADDR), then its netmask
// (SIOCGIFNETMASK), on the AF_INET socket sock. Stops at the first
// failure and says which; errno is that of the failed request. A name
// that does not fit the request's name field fails as kNoAddress with
// ENAMETOOLONG. Logs nothing.
ReadResult readInterface(int sock, const char *name, InterfaceConfig *config);

// A non-blocking socket subscribed to the system's IPv4 address events
// (and to the further netlink groups given, RTMGRP_LINK say), or -1
// (errno set) where such sockets cannot be made.
int openAddressEvents(unsigned moreGroups = 0) noexcept;

// Reads and discards every pending event on an address-event socket.
void drainAddressEvents(int fd) noexcept;

}  // namespace xap
