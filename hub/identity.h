// The hub's xAP identity, which derives from its interface's address.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the hub's source address and UID from the dotted-quad address
 * text into the context's sourceAddr and uidText (buffers made on the
 * first call and rewritten in place later): "tavix.hub.RaspberryPi-" and
 * the address, and "FF.00A5DC" with the last octet as two lower-case hex
 * digits and ":0000". Returns 1 when the identity changed, 0 when it is
 * the same, -1 when memory runs out. Logs nothing. */
int hubUpdateIdentity(const char *interfaceIp);

#ifdef __cplusplus
}
#endif
