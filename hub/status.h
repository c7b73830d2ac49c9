// What the hub tells its service manager it is doing (STATUS=): its
// interface, address and number of live clients, or that the address is
// gone. No-ops outside a service manager.
#pragma once

namespace hub {

struct Hub;

// Tells the status now.
void reportStatus(Hub &hub);

// Tells readiness and the status in one notification, once start-up is
// done.
void reportReady(Hub &hub);

// Timer callback, every second; userData is the hub's state. Pings the
// watchdog, and tells the status again when the number of live clients
// changed since it was last told.
void tellEverySecond(int interval, void *userData);

}  // namespace hub
