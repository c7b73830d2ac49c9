// The event loop, and the receive handler of a device application.
#include "xap/xap.h"

#include "loop.h"

#include <cerrno>
#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>

extern "C" void xapProcess(void) {
  while (gXAP != nullptr) {
    xap::logSignalSends();
    // A stop signal that arrived while a callback ran: its heartbeat has
    // gone, so the application gets control back now.
    if (xap::takeStopRequest()) return;

    fd_set readSet;
    fd_set writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    int highest = -1;
    bool writing = false;
    for (SocketListener *l = gXAP->socketListeners; l != nullptr; l = l->next) {
      FD_SET(l->fd, &readSet);
      if (l->wantWrite) {
        FD_SET(l->fd, &writeSet);
        writing = true;
      }
      if (l->fd > highest) highest = l->fd;
    }

    timeval wait{1, 0};
    const int ready = select(highest + 1, &readSet,
                             writing ? &writeSet : nullptr, nullptr, &wait);
    if (ready < 0) {
      // A signal handler has run (a stop heartbeat, say): hand control
      // back to the application. select is never restarted after one.
      if (errno == EINTR) {
        xap::logSignalSends();
        xap::takeStopRequest();
        return;
      }
      // Any other failure leaves the read set as built, so every
      // listener is called and finds out for itself.
      xapLogErrno(XAP_LOG_ERR, "select()");
    }
    if (ready != 0) {
      // A listener may delete itself or any other listener.
      for (xap::Walk walk(xap::listenerWalks, gXAP->socketListeners);
           SocketListener *l = walk.take();) {
        l->ready = (FD_ISSET(l->fd, &readSet) ? XAP_READY_READ : 0) |
                   (writing && l->wantWrite && FD_ISSET(l->fd, &writeSet)
                        ? XAP_READY_WRITE
                        : 0);
        if (l->ready != 0) l->callback(l->fd, l->userData);
      }
    }
    timeoutDispatch();
  }
}

extern "C" int readXapData(void) {
  ParsedMessage &msg = gXAP->lastMessage;
  msg.rawLength = static_cast<int32_t>(
      recv(gXAP->listenSocket, msg.raw, XAP_DATA_LEN - 1, 0));
  if (msg.rawLength > 0) {
    msg.raw[msg.rawLength] = '\0';
    xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", msg.raw);
  } else {
    xapLogErrno(XAP_LOG_ERR, "recvfrom");
  }
  return msg.rawLength;
}

extern "C" void handleXapPacket(int /*fd*/, void * /*userData*/) {
  if (readXapData() > 0 && gXAP->filterActions != nullptr) {
    parseMsg();
    filterDispatch();
  }
}
