// The hub: it owns port 3639 on its host, learns the local applications
// from their heartbeats and relays every datagram to each live one.
#pragma once

#include "registry.h"

#include "xap/xap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The interface the hub works on; "eth0" unless -i names another. */
extern char *interfaceName;

/* Socket listener of the receive socket; userData points to the local
 * interface address (in_addr_t, network byte order), the first member of
 * the hub's state. Reads what is pending (up to 64 datagrams), handles
 * each in arrival order, then relays them all; a read that finds nothing
 * logs the failed receive. */
void xapRxBroadcast(int fd, void *userData);
/* Sends lastMessage unchanged to 127.0.0.1 at every live client's port,
 * and drops the clients whose ports the relay socket reports gone: on a
 * report raised by this host, once a probe finds the port free. */
void hubRelay(void);

#ifdef __cplusplus
}
#endif
