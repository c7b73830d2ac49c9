// The hub and its interface: waiting for an address at start-up, and
// following the address and, with --interface-only, the index.
#pragma once

namespace hub {

struct Hub;
class ServiceManager;

// With -w: returns once the interface has an IPv4 address, logging once
// at ntc and telling the service manager while it waits (and pinging its
// watchdog). Returns at once when the address is there.
void waitForAddress(ServiceManager &serviceManager, const char *interfaceName);

// Follows the interface's address from the event loop: the hub's local
// address, the broadcast address and the identity take each new address;
// while there is none, nothing counts as local. With --interface-only it
// also takes the interface's index again on every address or link event
// (every 2 s where there are no events). Call after the receive listener
// is registered; hub must outlive the loop.
void followAddress(Hub &hub, const char *interfaceName);

// With --interface-only: takes the interface's index again, for an
// interface that was removed and made anew under the same name. Keeps
// the index it has when the name has none.
void refreshInterfaceIndex(Hub &hub);

}  // namespace hub
