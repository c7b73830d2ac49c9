// The hub's client registry: every transition of an announced port.
#include "hub.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client's loopback port: a UDP socket bound to a free port on
// 127.0.0.1, closed when the object goes. The hub registers only ports
// that somebody holds.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { release(); }
  HeldPort(const HeldPort &) = delete;
  HeldPort &operator=(const HeldPort &) = delete;
  int port() const { return port_; }
  std::string text() const { return std::to_string(port_); }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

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
    const std::string raw = xaptest::captureLog(fn, getLoglevel());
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
  HeldPort held;
  const int p = held.port();
  const std::string n = held.text();
  ASSERT_GT(p, 0);
  EXPECT_EQ(logOf([p] { stopHubConnection(p); }), "")
      << "a stop for an unknown port changes nothing";
  EXPECT_EQ(hubList, nullptr);

  EXPECT_EQ(logOf([p] { addOrUpdateHubEntry(p, 60); }),
            "[dbg]port " + n + " interval 60\n[inf]Connected port " + n + "\n");
  ASSERT_NE(entry(p), nullptr);
  EXPECT_EQ(entry(p)->alive, 1);
  EXPECT_EQ(entry(p)->timeToLive, 120);
  EXPECT_EQ(entry(p)->interval, 60);

  EXPECT_EQ(logOf([p] { addOrUpdateHubEntry(p, 30); }),
            "[dbg]port " + n + " interval 30\n[inf]Heartbeat for port " + n + "\n");
  EXPECT_EQ(entry(p)->timeToLive, 60);

  EXPECT_EQ(logOf([p] { stopHubConnection(p); }),
            "[inf]Disconnecting port " + n + " due xap-hbeat.stop\n");
  EXPECT_EQ(entry(p)->alive, 0);
  EXPECT_EQ(logOf([p] { stopHubConnection(p); }),
            "[inf]Disconnecting port " + n + " due xap-hbeat.stop\n")
      << "a dropped client's stop is logged again";
  EXPECT_EQ(logOf([] { reapHubConnections(10, nullptr); }), "");
  EXPECT_EQ(entry(p)->timeToLive, 60) << "dropped entries keep their time to live";

  EXPECT_EQ(logOf([p] { addOrUpdateHubEntry(p, 60); }),
            "[dbg]port " + n + " interval 60\n[inf]Heartbeat for port " + n + "\n");
  EXPECT_EQ(entry(p)->alive, 1);
  EXPECT_EQ(hubList->next, nullptr) << "one entry per port";
}

TEST_F(Registry, SilentClientIsDroppedAtTheTwelfthReaperRun) {
  HeldPort held;
  addOrUpdateHubEntry(held.port(), 60);
  for (int run = 1; run < 12; ++run) {
    reapHubConnections(10, nullptr);
    ASSERT_EQ(entry(held.port())->alive, 1) << run;
  }
  EXPECT_EQ(logOf([] { reapHubConnections(10, nullptr); }),
            "[inf]Disconnecting port " + held.text() +
                " due to loss of heartbeat\n");
  EXPECT_EQ(entry(held.port())->alive, 0);
}

// Time to live max(2I, I + 10), the interval counted up to 3600 s: a
// client that heartbeats on time, however often, outlives each reaper run.
TEST_F(Registry, TimeToLiveOutlastsTheReaperPeriodAndCountsAnHourAtMost) {
  HeldPort held;
  const struct {
    int interval;
    int timeToLive;
    int dropRun;  // the reaper run that drops a client gone silent
  } rows[] = {
      {60, 120, 12},  {10, 20, 2},      {5, 15, 2},
      {1, 11, 2},     {0, 10, 1},       {-7, 3, 1},
      {INT_MIN, INT_MIN + 10, 1},       {3600, 7200, 720},
      {3601, 7200, 720},                {INT_MAX, 7200, 720},
  };
  for (const auto &row : rows) {
    addOrUpdateHubEntry(held.port(), row.interval);
    ASSERT_NE(entry(held.port()), nullptr);
    EXPECT_EQ(entry(held.port())->timeToLive, row.timeToLive) << row.interval;
    EXPECT_EQ(entry(held.port())->interval, row.interval);
    int run = 0;
    while (entry(held.port())->alive == 1 && run < 1000) {
      reapHubConnections(10, nullptr);
      ++run;
    }
    EXPECT_EQ(run, row.dropRun) << row.interval;
  }
}

TEST_F(Registry, NewestEntryFirst) {
  HeldPort a, b;
  addOrUpdateHubEntry(a.port(), 60);
  addOrUpdateHubEntry(b.port(), 60);
  addOrUpdateHubEntry(a.port(), 60);
  ASSERT_NE(hubList, nullptr);
  EXPECT_EQ(hubList->port, b.port());
  EXPECT_EQ(hubList->next->port, a.port());
}

TEST_F(Registry, PortThatNobodyHoldsIsNotRegisteredAndItsEntryIsDropped) {
  HeldPort held;
  const int p = held.port();
  addOrUpdateHubEntry(p, 60);
  held.release();
  EXPECT_EQ(logOf([p] { addOrUpdateHubEntry(p, 60); }),
            "[dbg]port " + std::to_string(p) + " interval 60\n"
            "[inf]Disconnecting port " + std::to_string(p) +
                ", nothing listens on it\n");
  ASSERT_NE(entry(p), nullptr);
  EXPECT_EQ(entry(p)->alive, 0);
  EXPECT_EQ(logOf([p] { addOrUpdateHubEntry(p, 60); }),
            "[dbg]port " + std::to_string(p) + " interval 60\n"
            "[dbg]Nothing listens on port " + std::to_string(p) +
                ", not connected\n")
      << "dropped once, then only noted";

  HeldPort gone;
  const int q = gone.port();
  gone.release();
  addOrUpdateHubEntry(q, 60);
  EXPECT_EQ(entry(q), nullptr);
}

TEST_F(Registry, DroppedEntryIsReleasedAfterAnHour) {
  HeldPort held;
  addOrUpdateHubEntry(held.port(), 60);
  stopHubConnection(held.port());
  for (int run = 1; run < 360; ++run) reapHubConnections(10, nullptr);
  ASSERT_NE(entry(held.port()), nullptr) << "kept 59 minutes 50 seconds";
  stopHubConnection(held.port());  // a dropped entry's stop keeps its count
  EXPECT_EQ(logOf([] { reapHubConnections(10, nullptr); }),
            "[dbg]Released port " + held.text() + "\n");
  EXPECT_EQ(hubList, nullptr);
  EXPECT_EQ(logOf([&] { addOrUpdateHubEntry(held.port(), 60); }),
            "[dbg]port " + held.text() + " interval 60\n[inf]Connected port " +
                held.text() + "\n");
}

// 999 entries, live and dropped together: a new port is refused with an
// err line, a known one still comes back, and released entries make room.
TEST_F(Registry, HoldsAtMost999EntriesLiveAndDroppedTogether) {
  setLoglevel(3);
  std::set<int> ports;
  int stopped = 0;
  for (int attempt = 0; attempt < 5000 && ports.size() < 999; ++attempt) {
    HeldPort held;  // released again: the entry stays until it is found gone
    if (held.port() == 0 || !ports.insert(held.port()).second) continue;
    addOrUpdateHubEntry(held.port(), 60);
    if (ports.size() % 2 == 0) {
      stopHubConnection(held.port());
      ++stopped;
    }
  }
  ASSERT_EQ(ports.size(), 999u);
  // A port of no entry: the system may hand out a released one again.
  std::unique_ptr<HeldPort> spare;
  for (int attempt = 0; attempt < 100 && (spare == nullptr ||
                                          ports.count(spare->port()) != 0);
       ++attempt)
    spare = std::make_unique<HeldPort>();
  const HeldPort &extra = *spare;
  ASSERT_EQ(ports.count(extra.port()), 0u);
  EXPECT_EQ(logOf([&] { addOrUpdateHubEntry(extra.port(), 60); }),
            "[err]Registry full, port " + extra.text() + " not connected\n");
  EXPECT_EQ(entry(extra.port()), nullptr);

  // Every other entry was stopped: after an hour they are gone, and the
  // others, dropped by the reaper at its twelfth run, are still kept.
  for (int run = 0; run < 360; ++run) reapHubConnections(10, nullptr);
  int left = 0;
  for (HubEntry *e = hubList; e != nullptr; e = e->next) ++left;
  EXPECT_EQ(left, 999 - stopped);
  addOrUpdateHubEntry(extra.port(), 60);
  EXPECT_NE(entry(extra.port()), nullptr);
}

}  // namespace
