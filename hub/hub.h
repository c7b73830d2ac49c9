// The hub: it owns port 3639 on its host, learns the local applications
// from their heartbeats and relays every datagram to each live one.
#pragma once

#include "xap/xap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One local client port ever announced. Entries are never released:
 * dropping a client clears alive, a later heartbeat revives it. */
typedef struct HubEntry {
    int port;
    int interval;
    int timeToLive;
    int alive;
    struct HubEntry *next;
} HubEntry;

/* The registry, newest entry first. */
extern HubEntry *hubList;
/* The reaper's period in seconds. */
extern const int reapTimeSecs;
/* The interface the hub works on; "eth0" unless -i names another. */
extern char *interfaceName;

/* The hub's whole life: start-up, then the event loop. Returns the exit
 * status; start-up failures end the process with status 1. */
int hubMain(int argc, char *argv[]);

/* Socket listener of the receive socket; userData points to the local
 * interface address (in_addr_t, network byte order). Reads what is
 * pending (up to 64 datagrams), handles each in arrival order, then
 * relays them all; a read that finds nothing logs the failed receive. */
void xapRxBroadcast(int fd, void *userData);
/* Records a heartbeat of a local client. */
void addOrUpdateHubEntry(int port, int interval);
/* Drops the client that sent a stop heartbeat. */
void stopHubConnection(int port);
/* Timer callback: lowers every live entry's time to live by interval and
 * drops those that reach 0. */
void reapHubConnections(int interval, void *userData);
/* Sends lastMessage unchanged to 127.0.0.1 at every live client's port. */
void hubRelay(void);

#ifdef __cplusplus
}
#endif
