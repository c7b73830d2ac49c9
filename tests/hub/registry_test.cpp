// The hub's client registry: every transition of an announced port.
#include "hub.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { setLoglevel(7); }
  void TearDown() override {
    setLoglevel(3);
    while (hubList != nullptr) {
      HubEntry *next = hubList->next;
      std::free(hubList);
      hubList = next;
    }
  }
  // Runs fn and returns what it logged, without the line prefixes.
  template <typename F>
  std::string logOf(F fn) {
    testing::internal::CaptureStdout();
    fn();
    const std::string raw = testing::internal::GetCapturedStdout();
    std::string out;
    for (size_t at = 0; at < raw.size();) {
      const size_t end = raw.find('\n', at);
      const std::string line = raw.substr(at, end - at);
      const size_t text = line.find("] ");
      out += line.substr(0, 5) + (text == std::string::npos ? line : line.substr(text + 2)) + "\n";
      at = end + 1;
    }
    return out;
  }
  HubEntry *entry(int port) {
    for (HubEntry *e = hubList; e != nullptr; e = e->next)
      if (e->port == port) return e;
    return nullptr;
  }
};

TEST_F(Registry, HeartbeatStopReaperAndRevive) {
  EXPECT_EQ(logOf([] { stopHubConnection(3640); }), "")
      << "a stop for an unknown port changes nothing";
  EXPECT_EQ(hubList, nullptr);

  EXPECT_EQ(logOf([] { addOrUpdateHubEntry(3640, 60); }),
            "[dbg]port 3640 interval 60\n[inf]Connected port 3640\n");
  ASSERT_NE(entry(3640), nullptr);
  EXPECT_EQ(entry(3640)->alive, 1);
  EXPECT_EQ(entry(3640)->timeToLive, 120);
  EXPECT_EQ(entry(3640)->interval, 60);

  EXPECT_EQ(logOf([] { addOrUpdateHubEntry(3640, 30); }),
            "[dbg]port 3640 interval 30\n[inf]Heartbeat for port 3640\n");
  EXPECT_EQ(entry(3640)->timeToLive, 60);

  EXPECT_EQ(logOf([] { stopHubConnection(3640); }),
            "[inf]Disconnecting port 3640 due xap-hbeat.stop\n");
  EXPECT_EQ(entry(3640)->alive, 0);
  EXPECT_EQ(logOf([] { stopHubConnection(3640); }),
            "[inf]Disconnecting port 3640 due xap-hbeat.stop\n")
      << "a dropped client's stop is logged again";
  EXPECT_EQ(logOf([] { reapHubConnections(10, nullptr); }), "");
  EXPECT_EQ(entry(3640)->timeToLive, 60) << "dropped entries are untouched";

  EXPECT_EQ(logOf([] { addOrUpdateHubEntry(3640, 60); }),
            "[dbg]port 3640 interval 60\n[inf]Heartbeat for port 3640\n");
  EXPECT_EQ(entry(3640)->alive, 1);
  EXPECT_EQ(hubList->next, nullptr) << "one entry per port";
}

TEST_F(Registry, SilentClientIsDroppedAtTheTwelfthReaperRun) {
  addOrUpdateHubEntry(3640, 60);
  for (int run = 1; run < 12; ++run) {
    reapHubConnections(10, nullptr);
    ASSERT_EQ(entry(3640)->alive, 1) << run;
  }
  EXPECT_EQ(logOf([] { reapHubConnections(10, nullptr); }),
            "[inf]Disconnecting port 3640 due to loss of heartbeat\n");
  EXPECT_EQ(entry(3640)->alive, 0);
}

TEST_F(Registry, ShortAndInvalidIntervalsLiveUntilTheNextReaperRun) {
  for (int interval : {5, 1, 0, -7, INT_MIN, INT_MAX}) {
    addOrUpdateHubEntry(4000, interval);
    reapHubConnections(10, nullptr);
    EXPECT_EQ(entry(4000)->alive, interval == INT_MAX ? 1 : 0) << interval;
  }
  EXPECT_EQ(entry(4000)->timeToLive, INT_MAX - 10);
}

TEST_F(Registry, NewestEntryFirst) {
  addOrUpdateHubEntry(3640, 60);
  addOrUpdateHubEntry(3641, 60);
  addOrUpdateHubEntry(3640, 60);
  ASSERT_NE(hubList, nullptr);
  EXPECT_EQ(hubList->port, 3641);
  EXPECT_EQ(hubList->next->port, 3640);
}

}  // namespace
