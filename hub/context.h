// The hub's own state beside the endpoint context: one object, made by
// start-up, that lives until the event loop returns and is handed to the
// listeners and timers as their userData.
#pragma once

#include "listen.h"
#include "notify.h"
#include "options.h"
#include "relay.h"
#include "state.h"

#include "xap/netif.h"

#include <cstddef>
#include <netinet/in.h>
#include <type_traits>

namespace hub {

struct Hub {
  // The interface's current IPv4 address (network byte order), which
  // tells local datagrams from remote ones; INADDR_NONE while it has none.
  // The receive listener's userData points here; the address watcher
  // keeps it current. The first member, so that the listener finds the
  // whole state from it.
  in_addr_t localAddress = INADDR_NONE;
  HubOptions options{};
  // The index of interfaceName, for --interface-only; 0 until known.
  unsigned interfaceIndex = 0;
  // With --interface-only, the socket of the interface's link events.
  xap::Descriptor interfaceEvents;
  // The client count last told the service manager, -1 before readiness.
  int reportedClients = -1;
  ServiceManager serviceManager;
  StateFile stateFile;
  xap::Drain drain;
  Fanout fanout;

  // The state whose localAddress the receive listener's userData points to.
  static Hub &ofLocalAddress(void *userData) noexcept {
    return *reinterpret_cast<Hub *>(static_cast<in_addr_t *>(userData));
  }
};

// A standard-layout object and its first member share their address.
static_assert(std::is_standard_layout_v<Hub>);
static_assert(offsetof(Hub, localAddress) == 0);
// Made in memory from malloc.
static_assert(alignof(Hub) <= alignof(std::max_align_t));

}  // namespace hub
