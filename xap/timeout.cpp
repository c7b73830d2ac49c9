// Periodic timers, in whole seconds of the monotonic clock, run by the
// event loop after each wake-up. A step of the wall clock (a board
// without a real-time clock setting its time) leaves them alone.
#include "xap/xap.h"

#include "xap/loop.h"

#include <cstdlib>
#include <ctime>

namespace xap {
Walk<TimeoutAction> *timeoutWalks = nullptr;

time_t monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}
}  // namespace xap

extern "C" TimeoutAction *xapAddTimeoutAction(xapTimeoutCallback callback,
                                              int interval, void *userData) {
  if (interval <= 0) {
    xapLog(XAP_LOG_CRT, "Invalid timeout interval %d secs", interval);
    std::exit(1);
  }
  xapLog(XAP_LOG_DBG, "Add timeout. interval=%d", interval);
  TimeoutAction *timeout = xap::pushFront(
      &gXAP->timeoutActions, TimeoutAction{.callback = callback,
                                           .userData = userData,
                                           .interval = interval,
                                           .nextDue = 0,  // due at once
                                           .next = nullptr});
  if (timeout == nullptr) xapLog(XAP_LOG_ERR, "Out of memory");
  return timeout;
}

extern "C" TimeoutAction *xapFindTimeoutByFunc(xapTimeoutCallback callback) {
  return xap::findFirst(gXAP->timeoutActions, [callback](const auto &t) {
    return t.callback == callback;
  });
}

extern "C" TimeoutAction *xapFindTimeoutByUserData(void *userData) {
  return xap::findFirst(gXAP->timeoutActions, [userData](const auto &t) {
    return t.userData == userData;
  });
}

extern "C" void xapTimeoutReset(TimeoutAction *timeout) {
  timeout->nextDue = xap::monotonicSeconds() + timeout->interval;
}

extern "C" void *xapDelTimeoutAction(TimeoutAction *timeout) {
  void *userData = timeout->userData;
  // Released also when it is not in the list.
  xap::unlink(&gXAP->timeoutActions, xap::timeoutWalks, timeout);
  std::free(timeout);
  return userData;
}

extern "C" void xapDelTimeoutActionByFunc(xapTimeoutCallback callback) {
  if (TimeoutAction *timeout = xapFindTimeoutByFunc(callback))
    xapDelTimeoutAction(timeout);
}

extern "C" void timeoutDispatch(void) {
  const time_t now = xap::monotonicSeconds();
  // A callback may delete its own timer or any other. Timers added by a
  // callback go to the head and wait for the next pass.
  for (xap::Walk walk(xap::timeoutWalks, gXAP->timeoutActions);
       TimeoutAction *t = walk.take();) {
    if (t->nextDue <= now) {
      // Counted from the time read above, so lateness adds up.
      t->nextDue = now + t->interval;
      t->callback(t->interval, t->userData);
    }
  }
}
