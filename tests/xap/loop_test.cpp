// The event loop, socket listeners and timers, driven over pipes; and the
// heartbeat text.
#include "xap/xap.h"

#include "support/child.h"
#include "support/log_capture.h"
#include "support/messages.h"
#include "xap/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> calls;
XapEndpoint *savedContext = nullptr;

void record(int, void *userData) {
  calls.push_back(static_cast<const char *>(userData));
}
void recordTimer(int interval, void *userData) {
  calls.push_back(std::string(static_cast<const char *>(userData)) + "/" +
                  std::to_string(interval));
}
// Ends xapProcess after the current pass: the loop stops when gXAP is
// null at the start of a pass.
void stopLoop(int, void *) {
  savedContext = gXAP;
  gXAP = nullptr;
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    gXAP = static_cast<XapEndpoint *>(std::calloc(1, sizeof(XapEndpoint)));
    ASSERT_EQ(pipe(fds), 0);
    calls.clear();
  }
  void TearDown() override {
    if (gXAP == nullptr) gXAP = savedContext;
    while (gXAP->socketListeners) xapDelSocketListener(gXAP->socketListeners);
    while (gXAP->timeoutActions) xapDelTimeoutAction(gXAP->timeoutActions);
    std::free(gXAP);
    gXAP = nullptr;
    close(fds[0]);
    close(fds[1]);
  }

  // Runs exactly one pass of the loop, with the pipe readable.
  void onePass() {
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    TimeoutAction *stopper = xapAddTimeoutAction(stopLoop, 1, nullptr);
    xapProcess();
    ASSERT_EQ(gXAP, nullptr) << "the loop ended another way";
    gXAP = savedContext;
    xapDelTimeoutAction(stopper);
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
  }

  int fds[2];
};

TEST_F(Loop, ListenersOfReadableDescriptorNewestFirst) {
  char older[] = "older", newer[] = "newer", other[] = "other";
  int idle[2];
  ASSERT_EQ(pipe(idle), 0);
  xapAddSocketListener(fds[0], record, older);
  xapAddSocketListener(idle[0], record, other);
  xapAddSocketListener(fds[0], record, newer);
  onePass();
  EXPECT_EQ(calls, (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(xapFindSocketListenerByFD(fds[0])->userData, newer);
  close(idle[0]);
  close(idle[1]);
}

TEST_F(Loop, RefusesDescriptorsTheReadSetCannotHold) {
  const std::string out = xaptest::captureLog([&] {
    EXPECT_EQ(xapAddSocketListener(-1, record, nullptr), nullptr);
    EXPECT_EQ(xapAddSocketListener(FD_SETSIZE, record, nullptr), nullptr);
    EXPECT_NE(xapAddSocketListener(fds[0], record, nullptr), nullptr);
  });
  EXPECT_NE(out.find("] Invalid socket -1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("] Invalid socket " + std::to_string(FD_SETSIZE) + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("[dbg]"), std::string::npos);
  EXPECT_NE(out.find("] socket=" + std::to_string(fds[0]) + "\n"),
            std::string::npos);
  EXPECT_EQ(gXAP->socketListeners->next, nullptr);
}

// The ready bits each call saw, by listener.
void recordReady(int fd, void *userData) {
  const SocketListener *l = xapFindSocketListenerByFD(fd);
  while (l != nullptr && l->userData != userData) l = l->next;
  calls.push_back(std::string(static_cast<const char *>(userData)) + "/" +
                  std::to_string(l != nullptr ? l->ready : -1));
}

TEST_F(Loop, WriteInterestIsAskedForAndCanBeWithdrawn) {
  // The pipe's write end is always writable and never readable.
  char writer[] = "writer", plain[] = "plain", reader[] = "reader";
  xapAddSocketListener(fds[1], recordReady, plain);
  SocketListener *w = xapAddSocketListener(fds[1], recordReady, writer);
  SocketListener *r = xapAddSocketListener(fds[0], recordReady, reader);
  EXPECT_EQ(w->wantWrite, 0);
  xapSetSocketListenerWrite(w, 1);
  xapSetSocketListenerWrite(r, 1);  // readable and (empty pipe) not writable
  onePass();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "reader/" + std::to_string(XAP_READY_READ),
                       "writer/" + std::to_string(XAP_READY_WRITE)}));
  calls.clear();
  xapSetSocketListenerWrite(w, 0);
  onePass();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "reader/" + std::to_string(XAP_READY_READ)}));
}

// Callbacks that delete listeners during the walk: run under the sanitizer
// these show any use of a freed node.
SocketListener *victim = nullptr;
void deleteSelf(int fd, void *) {
  calls.push_back("self");
  xapDelSocketListener(xapFindSocketListenerByFD(fd));
}
void deleteVictim(int, void *) {
  calls.push_back("killer");
  if (victim != nullptr) xapDelSocketListener(victim);
  victim = nullptr;
}

TEST_F(Loop, ListenerMayDeleteItselfOrAnother) {
  char last[] = "last";
  xapAddSocketListener(fds[0], record, last);
  victim = xapAddSocketListener(fds[0], record, last);
  xapAddSocketListener(fds[0], deleteVictim, nullptr);
  onePass();
  EXPECT_EQ(calls, (std::vector<std::string>{"killer", "last"}));

  calls.clear();
  xapDelSocketListener(gXAP->socketListeners);  // deleteVictim
  xapAddSocketListener(fds[0], deleteSelf, nullptr);
  onePass();
  onePass();
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "last", "last"}));
}

TEST_F(Loop, DeletingNodesKeepsListsConsistent) {
  EXPECT_EQ(xapFindSocketListenerByFD(fds[0]), nullptr);
  EXPECT_EQ(xapFindTimeoutByFunc(recordTimer), nullptr);
  EXPECT_EQ(xapFindTimeoutByUserData(nullptr), nullptr);
  char a[] = "a", b[] = "b", c[] = "c";
  SocketListener *la = xapAddSocketListener(fds[0], record, a);
  SocketListener *lb = xapAddSocketListener(fds[0], record, b);
  SocketListener *lc = xapAddSocketListener(fds[0], record, c);
  EXPECT_EQ(xapDelSocketListener(lb), b);  // middle
  EXPECT_EQ(gXAP->socketListeners, lc);
  EXPECT_EQ(lc->next, la);
  EXPECT_EQ(xapDelSocketListener(lc), c);  // head
  EXPECT_EQ(xapDelSocketListener(la), a);  // only one
  EXPECT_EQ(gXAP->socketListeners, nullptr);
}

TEST_F(Loop, TimersAreDueAtOnceThenEveryInterval) {
  char t[] = "t";
  TimeoutAction *timer = xapAddTimeoutAction(recordTimer, 60, t);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->nextDue, 0);
  const time_t before = xap::monotonicSeconds();
  timeoutDispatch();
  timeoutDispatch();
  EXPECT_EQ(calls, (std::vector<std::string>{"t/60"}));
  EXPECT_GE(timer->nextDue, before + 60);
  EXPECT_LE(timer->nextDue, xap::monotonicSeconds() + 60);

  xapTimeoutReset(timer);
  EXPECT_GE(timer->nextDue, before + 60);
  timer->nextDue = xap::monotonicSeconds();  // due now
  timeoutDispatch();
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Loop, TimersDueTogetherRunNewestFirstAndFindsReturnNewest) {
  char older[] = "older", newer[] = "newer";
  xapAddTimeoutAction(recordTimer, 5, older);
  xapAddTimeoutAction(recordTimer, 7, newer);
  timeoutDispatch();
  EXPECT_EQ(calls, (std::vector<std::string>{"newer/7", "older/5"}));
  EXPECT_EQ(xapFindTimeoutByFunc(recordTimer)->userData, newer);
  EXPECT_EQ(xapFindTimeoutByUserData(older)->interval, 5);

  xapDelTimeoutActionByFunc(recordTimer);
  ASSERT_NE(gXAP->timeoutActions, nullptr);
  EXPECT_EQ(gXAP->timeoutActions->userData, older);
  EXPECT_EQ(gXAP->timeoutActions->next, nullptr);
  xapDelTimeoutActionByFunc(stopLoop);  // none: nothing happens
  EXPECT_NE(gXAP->timeoutActions, nullptr);
}

TimeoutAction *timerVictim = nullptr;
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
  static char added[] = "added";
  xapAddTimeoutAction(recordTimer, 3, added);
}

TEST_F(Loop, TimerCallbacksMayAddAndDeleteTimers) {
  char last[] = "last";
  xapAddTimeoutAction(recordTimer, 9, last);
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

// Without a context the loop has nothing to wait for: it returns at once.
// In a child, so that a loop that did not return is killed and fails the
// test rather than hanging it.
TEST(LoopExit, ReturnsWhenContextIsNull) {
  const auto started = std::chrono::steady_clock::now();
  const xaptest::ChildResult r = xaptest::runInChild(
      [] {
        gXAP = nullptr;
        xapProcess();
      },
      5000);
  EXPECT_EQ(r.exitCode, 0) << "signal " << r.signal << "\n" << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

void noteSignal(int) {}

TEST(LoopExit, SignalDuringTheWaitReturnsWithoutDispatch) {
  gXAP = static_cast<XapEndpoint *>(std::calloc(1, sizeof(XapEndpoint)));
  struct sigaction action {};
  action.sa_handler = noteSignal;
  action.sa_flags = SA_RESTART;  // select is not restarted all the same
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  calls.clear();
  timeoutDispatch();  // nothing registered yet
  char t[] = "t";
  TimeoutAction *timer = xapAddTimeoutAction(recordTimer, 1, t);
  timer->nextDue = xap::monotonicSeconds() + 3600;  // not due during this test
  const pthread_t loop = pthread_self();
  std::atomic<bool> returned{false};
  std::thread signaller([&] {
    // Bounded: about 5 s.
    for (int i = 0; i < 50 && !returned; ++i) {
      usleep(100000);
      pthread_kill(loop, SIGUSR1);
    }
  });
  xapProcess();
  returned = true;
  signaller.join();
  EXPECT_TRUE(calls.empty());
  xapDelTimeoutAction(timer);
  std::free(gXAP);
  gXAP = nullptr;
  signal(SIGUSR1, SIG_DFL);
}

// A stop signal that arrives inside a callback, not in the wait: the
// loop returns at its next pass instead of running on.
void signalInsideCallback(int, void *userData) {
  calls.push_back("timer");
  kill(getpid(), *static_cast<int *>(userData));
}

TEST(LoopExit, StopSignalDuringACallbackReturnsAtTheNextPass) {
  for (int sig : {SIGTERM, SIGINT}) {
    const xaptest::ChildResult r = xaptest::runInChild(
        [sig] {
          gXAP = static_cast<XapEndpoint *>(std::calloc(1, sizeof(XapEndpoint)));
          gXAP->uidText = const_cast<char *>("FF123400");
          gXAP->sourceAddr = const_cast<char *>("acme.test.loop");
          gXAP->interfaceIp = const_cast<char *>("127.0.0.1");
          gXAP->broadcastSocket = -1;  // the stop heartbeat goes nowhere
          signal(SIGTERM, termHandler);
          signal(SIGINT, termHandler);
          int s = sig;
          xapAddTimeoutAction(signalInsideCallback, 1, &s);
          xapProcess();
          std::printf("returned after %zu timer runs\n", calls.size());
        },
        5000);
    EXPECT_EQ(r.exitCode, 0) << sig;
    EXPECT_NE(r.output.find("returned after 1 timer runs\n"), std::string::npos)
        << sig << "\n" << r.output;
  }
}

TEST(Heartbeat, TextMatchesTheHeartbeatFormatExactly) {
  XapEndpoint context{};
  gXAP = &context;
  struct Row {
    const char *uid, *source, *ip, *cls;
    int port, interval;
  } rows[] = {
      {"FF.00A5DC01:0000", "tavix.hub.RaspberryPi-10.9.0.1", "10.9.0.1",
       "xap-hbeat.alive", 3639, 60},
      {"FF123400", "a.b.c", "192.168.100.200", "xap-hbeat.stop", 4638, 60},
      {"FF123400", "", "0.0.0.0", "xap-hbeat.alive", 3640, -2147483647 - 1},
      {"FF123400", "s", "1.2.3.4", "xap-hbeat.alive", 0, 2147483647},
  };
  for (const Row &r : rows) {
    context.uidText = const_cast<char *>(r.uid);
    context.sourceAddr = const_cast<char *>(r.source);
    context.interfaceIp = const_cast<char *>(r.ip);
    context.listenPort = r.port;
    const std::string expected = xaptest::heartbeatText(
        {.uid = r.uid, .cls = r.cls, .source = r.source, .interval = r.interval,
         .port = r.port, .pid = std::string(r.ip) + ":" + std::to_string(getpid())});
    char text[XAP_DATA_LEN];
    ASSERT_TRUE(xap::composeHeartbeat(text, sizeof text, r.cls, r.interval));
    EXPECT_EQ(text, expected);
  }
  // A source address that cannot fit is refused, never overflowed.
  const std::string huge(1500, 's');
  context.sourceAddr = const_cast<char *>(huge.c_str());
  char text[XAP_DATA_LEN];
  EXPECT_FALSE(xap::composeHeartbeat(text, sizeof text, "xap-hbeat.alive", 60));
  EXPECT_STREQ(text, "");
  gXAP = nullptr;
}

}  // namespace
