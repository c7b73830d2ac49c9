// The event loop: the socket listeners, and the select loop that calls
// those whose descriptors are ready and then the due timers.
#include "xap/xap.h"

#include "xap/heartbeat.h"
#include "xap/loop.h"

#include <cerrno>
#include <cstdlib>
#include <sys/select.h>

namespace xap {
Walk<SocketListener> *listenerWalks = nullptr;
}

// ---------------------------------------------------------------------------
// Socket listeners

extern "C" SocketListener *xapAddSocketListener(int fd,
                                                xapSocketCallback callback,
                                                void *userData) {
  // select's read set holds descriptors 0 to FD_SETSIZE - 1 only.
  if (fd < 0 || fd >= FD_SETSIZE) {
    xapLog(XAP_LOG_ERR, "Invalid socket %d", fd);
    return nullptr;
  }
  xapLog(XAP_LOG_DBG, "socket=%d", fd);
  SocketListener *listener = xap::pushFront(&gXAP->socketListeners,
                                            SocketListener{.fd = fd,
                                                           .userData = userData,
                                                           .callback = callback,
                                                           .next = nullptr,
                                                           .wantWrite = 0,
                                                           .ready = 0});
  if (listener == nullptr) xapLog(XAP_LOG_ERR, "Out of memory");
  return listener;
}

extern "C" SocketListener *xapFindSocketListenerByFD(int fd) {
  return xap::findFirst(gXAP->socketListeners,
                        [fd](const SocketListener &l) { return l.fd == fd; });
}

extern "C" void xapSetSocketListenerWrite(SocketListener *listener, int on) {
  listener->wantWrite = on != 0;
}

extern "C" void *xapDelSocketListener(SocketListener *listener) {
  void *userData = listener->userData;
  // Released also when it is not in the list.
  xap::unlink(&gXAP->socketListeners, xap::listenerWalks, listener);
  std::free(listener);
  return userData;
}

// ---------------------------------------------------------------------------
// The loop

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
