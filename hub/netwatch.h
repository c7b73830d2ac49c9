// The hub and its interface's address: waiting for one at start-up,
// following changes, and the identity that derives from it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the hub's source address and UID from the dotted-quad address
 * text into the context's sourceAddr and uidText (buffers made on the
 * first call and rewritten in place later). Returns 1 when the identity
 * changed, 0 when it is the same, -1 when memory runs out. Logs nothing. */
int hubUpdateIdentity(const char *interfaceIp);

/* With -w: returns once the interface has an IPv4 address, logging once
 * at ntc and telling the service manager while it waits. Returns at once
 * when the address is there. */
void hubWaitForAddress(const char *interfaceName);

/* Follows the interface's address from the event loop: the local address
 * of the receive code, the broadcast address and the identity take each
 * new address; while there is none, nothing counts as local. With
 * --interface-only it also takes the interface's index again on every
 * address or link event (every 2 s where there are no events). Call after
 * the receive listener is registered. */
void hubFollowAddress(const char *interfaceName);

#ifdef __cplusplus
}
#endif
