// Private to the runtime: the event loop's side of its lists (the walk
// chains that deleting a listener, timer or filter action moves on) and
// the clock of the timers. It brings the list mechanism (xap/list.h)
// along, which is how the hub reaches it.
#pragma once

#include "xap/xap.h"

// Beside this file, so that programs built without the private include
// directory find it too.
#include "list.h"

#include <ctime>

namespace xap {

extern Walk<SocketListener> *listenerWalks;
extern Walk<TimeoutAction> *timeoutWalks;
extern Walk<FilterAction> *filterWalks;

// Whole seconds of CLOCK_MONOTONIC, the clock of the timers.
time_t monotonicSeconds();

}  // namespace xap
