// The fixture of the loop's tests (listeners in loop_test.cpp, timers in
// timeout_test.cpp): a fresh context, a pipe to make readable, and one
// pass of the loop at a time. Callbacks note what they saw in calls.
#pragma once

#include "xap/xap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace xaptest::loop {

inline std::vector<std::string> calls;
inline XapEndpoint *savedContext = nullptr;

inline void record(int, void *userData) {
  calls.push_back(static_cast<const char *>(userData));
}
inline void recordTimer(int interval, void *userData) {
  calls.push_back(std::string(static_cast<const char *>(userData)) + "/" +
                  std::to_string(interval));
}
// Ends xapProcess after the current pass: the loop stops when gXAP is
// null at the start of a pass.
inline void stopLoop(int, void *) {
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

}  // namespace xaptest::loop
