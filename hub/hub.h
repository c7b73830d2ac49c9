// The hub: it owns port 3639 on its host, learns the local applications
// from their heartbeats and relays every datagram to each live one.
#pragma once

#include "xap/xap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One local client port announced. Dropping a client clears alive, a
 * later heartbeat revives it; an entry that has stayed dropped for
 * hubReleaseSecs is unlinked and freed by the reaper. */
typedef struct HubEntry {
    int port;
    int interval;
    int timeToLive;
    int alive;
    struct HubEntry *next;
    /* Seconds the entry has been dropped, counted by the reaper. */
    int droppedSecs;
} HubEntry;

/* The registry, newest entry first. */
extern HubEntry *hubList;
/* The reaper's period in seconds. */
extern const int reapTimeSecs;
/* The longest heartbeat interval that counts, in seconds: a longer one
 * lives as long as this one. */
extern const int hubMaxIntervalSecs;
/* The most entries the registry holds, live and dropped together. */
extern const int hubMaxEntries;
/* How long a dropped entry is kept for its client to come back. */
extern const int hubReleaseSecs;
/* The interface the hub works on; "eth0" unless -i names another. */
extern char *interfaceName;
/* The interface's current IPv4 address (network byte order), which tells
 * local datagrams from remote ones; INADDR_NONE while it has none. The
 * receive listener's userData points here; the address watcher keeps it
 * current. */
extern in_addr_t hubLocalAddress;

/* The hub's whole life: start-up, then the event loop. Returns the exit
 * status; start-up failures end the process with status 1. */
int hubMain(int argc, char *argv[]);

/* Socket listener of the receive socket; userData points to the local
 * interface address (in_addr_t, network byte order). Reads what is
 * pending (up to 64 datagrams), handles each in arrival order, then
 * relays them all; a read that finds nothing logs the failed receive. */
void xapRxBroadcast(int fd, void *userData);
/* Records a heartbeat of a local client: its time to live becomes
 * max(2I, I + reapTimeSecs) of its interval I (at most
 * hubMaxIntervalSecs). A port that nobody holds on 127.0.0.1 is not
 * registered, and its entry, if any, is dropped. A new port when the
 * registry holds hubMaxEntries is refused with an err line. */
void addOrUpdateHubEntry(int port, int interval);
/* Drops the client that sent a stop heartbeat. */
void stopHubConnection(int port);
/* Timer callback: lowers every live entry's time to live by interval and
 * drops those that reach 0; releases the entries that have stayed dropped
 * for hubReleaseSecs. */
void reapHubConnections(int interval, void *userData);
/* Sends lastMessage unchanged to 127.0.0.1 at every live client's port,
 * and drops the clients whose ports the relay socket reports gone: on a
 * report raised by this host, once a probe finds the port free. */
void hubRelay(void);
/* Tells the service manager what the hub is doing now (STATUS=): its
 * interface, address and number of live clients, or that the address is
 * gone. A no-op outside a service manager. */
void hubReportStatus(void);
/* With --interface-only: takes the interface's index again, for an
 * interface that was removed and made anew under the same name. */
void hubRefreshInterfaceIndex(void);

#ifdef __cplusplus
}
#endif
