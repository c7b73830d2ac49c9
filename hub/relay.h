// The relay: every datagram, unchanged, to 127.0.0.1 at each live
// client's port, in as few sendmmsg calls as the kernel takes; and the
// clients it finds gone.
#pragma once

#include "listen.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace hub {

// Messages per sendmmsg: the kernel takes at most this many (UIO_MAXIOV).
inline constexpr unsigned kSendLimit = 1024;

// The fan-out being built: one message per (datagram, client). A message
// points at its datagram's bytes, which stay where they were received
// until they are sent. The fields that never change are set once, so a
// message costs two stores.
//
// Datagrams that meet the same clients form a run; a run goes out client
// by client, each client's datagrams back to back in arrival order. A
// client asleep in its receive call is then woken once for the whole run
// instead of once per datagram: waking the receivers is most of what a
// relay costs. A run ends wherever the registry changes, so each datagram
// still reaches exactly the clients live after its own handling.
struct Fanout {
  sockaddr_in destinations[kSendLimit];
  mmsghdr messages[kSendLimit];
  unsigned count = 0;
  iovec *run[xap::kDrainLimit];
  unsigned runLength = 0;

  Fanout() noexcept;

  // Adds the datagram in payload to the run, for the clients live now, and
  // logs its relay. payload must stay valid until the next send().
  void add(iovec *payload) noexcept;

  // Turns the run into messages for the clients live now, newest client
  // first. Called before every registry change.
  void endRun() noexcept;

  // Sends everything added so far, on the context's broadcastSocket, then
  // takes the reports of gone ports these sends brought (on loopback they
  // are queued by the time the send returns) and drops those clients. A
  // report that comes later waits for the next send, and the error it
  // leaves on the socket costs that send one retry. Failed sends are not
  // reported.
  void send() noexcept;

 private:
  void sendQueued() noexcept;
};

}  // namespace hub
