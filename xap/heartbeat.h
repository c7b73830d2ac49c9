// Private to the runtime: composing heartbeats, and the hand-over from the
// stop signal's handler to the event loop (the stop heartbeat's log line
// and the request to return).
#pragma once

#include <cstddef>

namespace xap {

// Composes a heartbeat of class cls ("xap-hbeat.alive" or
// "xap-hbeat.stop") from the context's identity into buffer. Only copies
// bytes, so the signal handler may call it. False, with an empty buffer,
// when the text does not fit.
bool composeHeartbeat(char *buffer, size_t size, const char *cls,
                      int interval);

// Writes the "send" log line of every stop heartbeat that the signal
// handler has sent since the last call. Runs on the loop's thread.
void logSignalSends();

// True once after each stop signal handled by termHandler; clears it.
// Runs on the loop's thread.
bool takeStopRequest();

}  // namespace xap
