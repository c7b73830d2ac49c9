// A device whose wall clock is stepped back an hour while it runs, as on
// a board without a real-time clock when its time is corrected: its
// timers go on. The clock shim shifts only the device's wall clock.
#include "support/netns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "xap/xap.h"

using namespace xaptest;

namespace {

// A file whose text is the shim's shift in seconds; removed when it goes.
class ShiftFile {
 public:
  ShiftFile() {
    char pattern[] = "/tmp/xap-clock-shift-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    set(0);
  }
  ~ShiftFile() { unlink(path_.c_str()); }
  void set(long seconds) const { std::ofstream(path_) << seconds << "\n"; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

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
  Process device({"/usr/bin/env", std::string("LD_PRELOAD=") + XAP_CLOCK_SHIFT,
                  "XAP_TEST_CLOCK_SHIFT=" + shift.path(),
                  builtProgram("xap-test-device"), "-i", kInterface, "--beat",
                  "1"});
  ASSERT_TRUE(device.waitFor("ready\n")) << device.output();
  ASSERT_TRUE(receiveBeat(remote, 3000));
  ASSERT_TRUE(receiveBeat(remote, 3000));
  shift.set(-3600);
  for (int beat = 0; beat < 3; ++beat)
    EXPECT_TRUE(receiveBeat(remote, 3000)) << "beat " << beat << " after the step";
  close(remote);
}

}  // namespace
