// Timers: due at once then every interval, in the order of the list, and
// callbacks that add and delete timers while they run.
#include "xap/xap.h"

#include "loop_fixture.h"
#include "support/child.h"
#include "xap/loop.h"
#include "xap/registration.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace xaptest::loop;

// A new timer has nextDue 0, so the first dispatch runs it and moves it 60 seconds on; the second,
// straight after, finds nothing due.
TEST_F(Loop, TimersAreDueAtOnceThenEveryInterval) {
  char t[] = "t";
  TimeoutAction *timer = xapAddTimeoutAction(recordTimer, 60, t);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->nextDue, 0);
  // The clock may tick during the dispatch, so the new due time is checked between two readings
  // and not for equality.
  const time_t before = xap::monotonicSeconds();
  timeoutDispatch();
  timeoutDispatch();
  EXPECT_EQ(calls, (std::vector<std::string>{"t/60"}));
  EXPECT_GE(timer->nextDue, before + 60);
  EXPECT_LE(timer->nextDue, xap::monotonicSeconds() + 60);

  xapTimeoutReset(timer);
  EXPECT_GE(timer->nextDue, before + 60);
  // A due time equal to the current second already counts as due.
  timer->nextDue = xap::monotonicSeconds();  // due now
  timeoutDispatch();
  EXPECT_EQ(calls.size(), 2u);
}

// Both timers share a callback, so the interval passed to it shows whose run was recorded.
TEST_F(Loop, TimersDueTogetherRunNewestFirstAndFindsReturnNewest) {
  char older[] = "older", newer[] = "newer";
  xapAddTimeoutAction(recordTimer, 5, older);
  xapAddTimeoutAction(recordTimer, 7, newer);
  timeoutDispatch();
  EXPECT_EQ(calls, (std::vector<std::string>{"newer/7", "older/5"}));
  EXPECT_EQ(xapFindTimeoutByFunc(recordTimer)->userData, newer);
  EXPECT_EQ(xapFindTimeoutByUserData(older)->interval, 5);

  // One call removes one timer, the newest with this function; the older one stays.
  xapDelTimeoutActionByFunc(recordTimer);
  ASSERT_NE(gXAP->timeoutActions, nullptr);
  EXPECT_EQ(gXAP->timeoutActions->userData, older);
  EXPECT_EQ(gXAP->timeoutActions->next, nullptr);
  xapDelTimeoutActionByFunc(stopLoop);  // none: nothing happens
  EXPECT_NE(gXAP->timeoutActions, nullptr);
}

// Set by the test before it dispatches, and valid for one deletion only. The killer's interval of
// 9 seconds keeps it from being due again in the second dispatch.
TimeoutAction *timerVictim = nullptr;
// A callback is given its interval and user data but not its own timer, so it looks itself up by
// function.
void timerDeletesItself(int, void *) {
  calls.push_back("self");
  xapDelTimeoutAction(xapFindTimeoutByFunc(timerDeletesItself));
}
void timerDeletesVictim(int, void *) {
  calls.push_back("killer");
  xapDelTimeoutAction(timerVictim);
}
void timerAddsTimer(int, void *) {
  calls.push_back("adder");
  // Static, because the added timer uses this text in a later dispatch, after this function has
  // returned.
  static char added[] = "added";
  xapAddTimeoutAction(recordTimer, 3, added);
}

TEST_F(Loop, TimerCallbacksMayAddAndDeleteTimers) {
  char last[] = "last";
  xapAddTimeoutAction(recordTimer, 9, last);
  // Registered just before its killer, the victim is the very next node when the killer runs, so
  // the walk must step past a freed node to reach the oldest timer. Both carry the same text, and
  // a single "last/9" shows that one was gone.
  timerVictim = xapAddTimeoutAction(recordTimer, 9, last);
  xapAddTimeoutAction(timerDeletesVictim, 9, nullptr);
  xapAddTimeoutAction(timerDeletesItself, 9, nullptr);
  xapAddTimeoutAction(timerAddsTimer, 9, nullptr);
  timeoutDispatch();
  // The added timer waits for the next pass; the deleted ones are gone.
  EXPECT_EQ(calls, (std::vector<std::string>{"adder", "self", "killer",
                                              "last/9"}));
  calls.clear();
  timeoutDispatch();
  EXPECT_EQ(calls, (std::vector<std::string>{"added/3"}));
  EXPECT_EQ(xapFindTimeoutByFunc(timerDeletesItself), nullptr);
}

// The interval is refused by ending the process, so each case runs in a child to keep the test
// program alive.
TEST(LoopExit, InvalidTimerIntervalEndsTheProcess) {
  for (int interval : {0, -5}) {
    const xaptest::ChildResult r = xaptest::runInChild([interval] {
      gXAP = static_cast<XapEndpoint *>(std::calloc(1, sizeof(XapEndpoint)));
      xapAddTimeoutAction(recordTimer, interval, nullptr);
    });
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("[crt][xap/timeout.cpp:"), std::string::npos);
    EXPECT_NE(r.output.find("] Invalid timeout interval " +
                            std::to_string(interval) + " secs\n"),
              std::string::npos)
        << r.output;
  }
}

// An owner's registrations end with it, after a move too; a reset
// removes the one held before it holds the next.
TEST_F(Loop, RegistrationsEndWithTheirOwner) {
  char t[] = "t";
  {
    xap::TimerRegistration timer(xapAddTimeoutAction(recordTimer, 5, t));
    ASSERT_TRUE(timer);
    // The move must empty the source, or both owners would delete the same timer at the end of the
    // block.
    xap::TimerRegistration moved = std::move(timer);
    EXPECT_FALSE(timer);
    EXPECT_EQ(xapFindTimeoutByUserData(t), moved.get());
  }
  EXPECT_EQ(xapFindTimeoutByUserData(t), nullptr);

  xap::ListenerRegistration listener(xapAddSocketListener(fds[0], record, t));
  ASSERT_TRUE(listener);
  // The new listener is registered before reset is entered, so both exist for a moment; separate
  // descriptors let the lookups tell them apart.
  listener.reset(xapAddSocketListener(fds[1], record, t));
  EXPECT_EQ(xapFindSocketListenerByFD(fds[0]), nullptr);
  EXPECT_EQ(xapFindSocketListenerByFD(fds[1]), listener.get());
  listener.reset();
  EXPECT_EQ(xapFindSocketListenerByFD(fds[1]), nullptr);
}

}  // namespace
