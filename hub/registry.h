// The client registry: the local applications the hub relays to, learnt
// from their heartbeats. One entry per port, newest first.
#pragma once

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
 * for hubReleaseSecs. userData is not used. */
void reapHubConnections(int interval, void *userData);

#ifdef __cplusplus
}

namespace hub {

// Calls visit with every live entry, in list order (newest first).
// visit must not change the registry.
template <typename Visit>
void forEachLive(Visit visit) {
  for (const HubEntry *e = hubList; e != nullptr; e = e->next)
    if (e->alive == 1) visit(*e);
}

// The number of live entries.
int liveClients() noexcept;

// Whether port has a live entry.
bool isLive(int port) noexcept;

// Drops the live client of port, which the relay found gone or whose
// heartbeat names a port nobody holds, with an inf line. Nothing happens
// for a port without a live entry.
void dropGonePort(int port) noexcept;

// A client saved by an earlier hub, registered as its heartbeat of
// interval would register it: it lives at least until its next heartbeat
// is due, and never longer than that heartbeat would make it live, nor
// longer than the timeToLive it had left. False when nothing was left
// (timeToLive 0 or less) or the registry refused it.
bool restoreClient(int port, int interval, int timeToLive) noexcept;

}  // namespace hub
#endif
