// A device whose wall clock is stepped back an hour while it runs, as on
// a board without a real-time clock when its time is corrected: its
// timers go on. The clock shim shifts only the device's wall clock.
#include "support/clock_shift.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "xap/xap.h"

using namespace xaptest;

namespace {

bool receiveBeat(int fd, int timeoutMs) {
  std::string got;
  for (int i = 0; i < 20; ++i) {
    if (!receive(fd, &got, timeoutMs)) return false;
    if (got.find("class=xap-hbeat.alive\n") != std::string::npos &&
        got.find("\ninterval=1\n") != std::string::npos)
      return true;
  }
  return false;
}

TEST(ClockStep, DeviceHeartbeatsGoOnWhenTheWallClockStepsBackAnHour) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  ASSERT_TRUE(bindTo(remote, "0.0.0.0", XAP_PORT));
  ShiftFile shift;
  std::vector<std::string> argv = shift.preload(XAP_CLOCK_SHIFT);
  argv.insert(argv.end(), {builtProgram("xap-test-device"), "-i", kInterface, "--beat", "1"});
  Process device(argv);
  ASSERT_TRUE(device.waitFor("ready\n")) << device.output();
  ASSERT_TRUE(receiveBeat(remote, 3000));
  ASSERT_TRUE(receiveBeat(remote, 3000));
  shift.set(-3600);
  for (int beat = 0; beat < 3; ++beat)
    EXPECT_TRUE(receiveBeat(remote, 3000)) << "beat " << beat << " after the step";
  close(remote);
}

}  // namespace
