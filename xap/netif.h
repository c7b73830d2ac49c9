// Private to the runtime: reading an interface's IPv4 configuration, the
// one way both start-up and the address watcher do it.
#pragma once

#include <netinet/in.h>

#include "xap/descriptor.h"

namespace xap {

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

// False while the interface that xapFollowInterface follows has no IPv4
// address, else true (also before anything is followed).
bool interfaceHasAddress() noexcept;

}  // namespace xap
