// The event loop and its socket listeners, driven over pipes, and the
// ways the loop returns.
#include "xap/xap.h"

#include "loop_fixture.h"
#include "support/child.h"
#include "support/log_capture.h"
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

using namespace xaptest::loop;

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

}  // namespace
