// The client registry: heartbeats, stops, the reaper, and what the relay
// and the state file ask of it.
#include "registry.h"

#include "ports.h"

#include "xap/list.h"
#include "xap/xap.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

extern "C" {
HubEntry *hubList = nullptr;
const int reapTimeSecs = 10;
const int hubMaxIntervalSecs = 3600;
// The size of the runtime's loopback port range.
const int hubMaxEntries = 999;
const int hubReleaseSecs = 3600;
}

namespace {

int clampToInt(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Linear: a hub has a handful of clients.
HubEntry *findHubEntry(int port) {
  return xap::findFirst(hubList,
                        [port](const HubEntry &e) { return e.port == port; });
}

// Twice the interval, and at least one reaper period more than it: a
// client whose heartbeats arrive on time is never dropped.
int timeToLiveFor(int interval) {
  const long long counted = std::min(interval, hubMaxIntervalSecs);
  return clampToInt(std::max(2 * counted, counted + reapTimeSecs));
}

void setAlive(HubEntry *entry, int interval) {
  entry->alive = 1;
  entry->timeToLive = timeToLiveFor(interval);
  entry->interval = interval;
}

void drop(HubEntry *entry) {
  entry->alive = 0;
  entry->droppedSecs = 0;
}

}  // namespace

extern "C" void addOrUpdateHubEntry(int port, int interval) {
  xapLog(XAP_LOG_DBG, "port %d interval %d", port, interval);
  // Any local program can announce any port: only one that somebody
  // holds is worth a send per datagram.
  if (!hub::loopbackPortHeld(port)) {
    if (hub::isLive(port))
      hub::dropGonePort(port);
    else
      xapLog(XAP_LOG_DBG, "Nothing listens on port %d, not connected", port);
    return;
  }
  if (HubEntry *entry = findHubEntry(port)) {
    xapLog(XAP_LOG_INF, "Heartbeat for port %d", port);
    setAlive(entry, interval);
    return;
  }
  int entries = 0;
  for (const HubEntry *e = hubList; e != nullptr; e = e->next) ++entries;
  if (entries >= hubMaxEntries) {
    xapLog(XAP_LOG_ERR, "Registry full, port %d not connected", port);
    return;
  }
  HubEntry *entry = xap::pushFront(&hubList, HubEntry{});
  if (entry == nullptr) {
    // The client stays unknown; its next heartbeat tries again.
    xapLog(XAP_LOG_ERR, "Out of memory, port %d not connected", port);
    return;
  }
  entry->port = port;
  xapLog(XAP_LOG_INF, "Connected port %d", port);
  setAlive(entry, interval);
}

extern "C" void stopHubConnection(int port) {
  if (HubEntry *entry = findHubEntry(port)) {
    xapLog(XAP_LOG_INF, "Disconnecting port %d due xap-hbeat.stop", port);
    if (entry->alive == 1) drop(entry);
  }
}

extern "C" void reapHubConnections(int interval, void * /*userData*/) {
  for (HubEntry **link = &hubList; *link != nullptr;) {
    HubEntry *entry = *link;
    if (entry->alive == 1) {
      entry->timeToLive =
          clampToInt(static_cast<long long>(entry->timeToLive) - interval);
      if (entry->timeToLive <= 0) {
        xapLog(XAP_LOG_INF, "Disconnecting port %d due to loss of heartbeat",
               entry->port);
        drop(entry);
      }
    } else {
      entry->droppedSecs =
          clampToInt(static_cast<long long>(entry->droppedSecs) + interval);
      if (entry->droppedSecs >= hubReleaseSecs) {
        xapLog(XAP_LOG_DBG, "Released port %d", entry->port);
        *link = entry->next;
        std::free(entry);
        continue;
      }
    }
    link = &entry->next;
  }
}

int hub::liveClients() noexcept {
  int count = 0;
  forEachLive([&count](const HubEntry &) { ++count; });
  return count;
}

bool hub::isLive(int port) noexcept {
  const HubEntry *entry = findHubEntry(port);
  return entry != nullptr && entry->alive == 1;
}

void hub::dropGonePort(int port) noexcept {
  HubEntry *entry = findHubEntry(port);
  if (entry == nullptr || entry->alive != 1) return;
  xapLog(XAP_LOG_INF, "Disconnecting port %d, nothing listens on it", port);
  drop(entry);
}

bool hub::restoreClient(int port, int interval, int timeToLive) noexcept {
  if (timeToLive <= 0) return false;
  addOrUpdateHubEntry(port, interval);
  HubEntry *entry = findHubEntry(port);
  // Refused by the registry's checks.
  if (entry == nullptr || entry->alive != 1) return false;
  long long life = timeToLive;
  const long long untilHeartbeat =
      static_cast<long long>(interval) + reapTimeSecs;
  if (life < untilHeartbeat) life = untilHeartbeat;
  if (life < entry->timeToLive) entry->timeToLive = static_cast<int>(life);
  return true;
}
