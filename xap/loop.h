// Private to the runtime: list helpers shared by the listener, timer and
// receive code, and the hand-over of the stop heartbeat's log line.
#pragma once

#include "xap/xap.h"


namespace xap {

// A dispatch walk in progress over a list of Node. The walk takes each
// node's successor into `next` before it runs the node's callback; a
// deletion from inside that callback moves `next` on when it is the node
// being freed. Walks nest (a callback may run a dispatch of its own), so
// every walk of a list is on a chain that starts at the innermost one.
template <typename Node>
struct Walk {
  Node *next = nullptr;
  Walk *outer = nullptr;
};

// Unlinks node from the list at *head and moves every walk past it.
// Returns false, changing nothing, when the node is not in the list.
template <typename Node>
bool unlink(Node **head, Walk<Node> *walks, Node *node) {
  for (Node **link = head; *link != nullptr; link = &(*link)->next) {
    if (*link != node) continue;
    *link = node->next;
    for (Walk<Node> *walk = walks; walk != nullptr; walk = walk->outer) {
      if (walk->next == node) walk->next = node->next;
    }
    return true;
  }
  return false;
}

extern Walk<SocketListener> *listenerWalks;
extern Walk<TimeoutAction> *timeoutWalks;
extern Walk<FilterAction> *filterWalks;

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

// Whole seconds of CLOCK_MONOTONIC, the clock of the timers.
time_t monotonicSeconds();

}  // namespace xap
