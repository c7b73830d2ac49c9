// The hub and its service manager: readiness and watchdog pings on a
// notification socket that the test owns, in a private network.
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace xaptest;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kIdentity =
    "Source tavix.hub.RaspberryPi-10.9.0.1 UID FF.00A5DC01:0000\n";
const std::string kRelaying = "STATUS=Relaying on va, address 10.9.0.1, ";
const std::string kReady = "READY=1\n" + kRelaying;

// An AF_UNIX datagram socket as the service manager's NOTIFY_SOCKET:
// bound in a directory of its own, or to an abstract name ("@..." in
// NOTIFY_SOCKET); closed, and its file removed, when the object goes.
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract = false) {
    if (dir_.path().empty()) return;
    const std::string path = dir_.path("notify");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name unique to the directory: its path, after a NUL.
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return;
    path.copy(address.sun_path + offset, path.size());
    const socklen_t length = static_cast<socklen_t>(
        abstract ? offsetof(sockaddr_un, sun_path) + 1 + path.size()
                 : sizeof address);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0)
      name_ = (abstract ? "@" : "") + path;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;

  // NOTIFY_SOCKET's value; empty when the socket could not be made.
  const std::string &path() const { return name_; }

  // The next notification within timeoutMs, or false.
  bool next(std::string *text, int timeoutMs) {
    return receive(fd_, text, timeoutMs);
  }

 private:
  TempDir dir_;
  std::string name_;
  int fd_ = -1;
};

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The hub on va, with a service manager's notification socket and a
// watchdog of watchdogSecs.
std::unique_ptr<Process> notifyingHub(const NotifySocket &notify,
                                      int watchdogSecs,
                                      const std::vector<std::string> &args) {
  std::vector<std::string> argv{
      "env", "NOTIFY_SOCKET=" + notify.path(),
      "WATCHDOG_USEC=" + std::to_string(watchdogSecs * 1000000),
      builtProgram("xap-hub"), "-i", kInterface};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv);
}

int shell(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

TEST(HubNotify, ReadyOnceItHoldsItsPortThenWatchdogPingsAtTheIntervalAsked) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  NotifySocket notify;
  ASSERT_FALSE(notify.path().empty());
  // Pings at most every 2 s, from a timer that runs about every second.
  constexpr int kWatchdogSecs = 4;
  const auto started = notifyingHub(notify, kWatchdogSecs, {});
  Process &hub = *started;

  std::string text;
  ASSERT_TRUE(notify.next(&text, 5000)) << hub.output();
  EXPECT_EQ(text, kReady + "0 clients");
  const Clock::time_point ready = Clock::now();
  // Ready means the identity is known and port 3639 is the hub's.
  EXPECT_TRUE(hub.waitFor(kIdentity, 1000)) << hub.output();
  const int probe = udpSocket();
  EXPECT_FALSE(bindTo(probe, "0.0.0.0", 3639));
  close(probe);

  std::vector<Clock::time_point> pings;
  while (pings.size() < 3) {
    ASSERT_TRUE(notify.next(&text, 2 * kWatchdogSecs * 1000))
        << pings.size() << " pings\n"
        << hub.output();
    EXPECT_EQ(text, "WATCHDOG=1");
    pings.push_back(Clock::now());
  }
  EXPECT_LT(secondsBetween(ready, pings[0]), kWatchdogSecs);
  for (size_t i = 1; i < pings.size(); ++i) {
    const double gap = secondsBetween(pings[i - 1], pings[i]);
    EXPECT_GT(gap, kWatchdogSecs / 2.0 - 0.2) << "ping " << i;
    EXPECT_LT(gap, kWatchdogSecs) << "ping " << i;
  }
  EXPECT_EQ(hub.wait(0), -1) << "the hub is still running";
}

TEST(HubNotify, WithWaitReadyOnlyOnceTheAddressIsThereStatusAndPingsMeanwhile) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  NotifySocket notify;
  ASSERT_FALSE(notify.path().empty());
  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va"), 0);
  const auto hub = notifyingHub(notify, 4, {"-w"});

  std::string text;
  ASSERT_TRUE(notify.next(&text, 5000)) << hub->output();
  EXPECT_EQ(text, "STATUS=Waiting for an IPv4 address on va");
  // Three seconds of waiting: pings, and nothing else.
  std::vector<std::string> waiting;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < until) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
            .count());
    if (notify.next(&text, left > 0 ? left : 0)) waiting.push_back(text);
  }
  ASSERT_FALSE(waiting.empty()) << "no watchdog ping while waiting";
  for (const std::string &t : waiting) EXPECT_EQ(t, "WATCHDOG=1");

  ASSERT_EQ(shell("ip addr add 10.9.0.1/24 brd 10.9.0.255 dev va"), 0);
  bool ready = false;
  for (int i = 0; i < 10 && !ready; ++i) {
    ASSERT_TRUE(notify.next(&text, 5000)) << hub->output();
    ready = text == kReady + "0 clients";
  }
  ASSERT_TRUE(ready) << hub->output();
  EXPECT_TRUE(hub->waitFor(kIdentity, 1000)) << hub->output();
}

// Readiness carries the status; the status follows the clients and the
// address, on a socket of either kind.
TEST(HubNotify, StatusAtReadinessThenOnEachChangeOfClientsOrAddress) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
    NotifySocket notify(abstract);
    ASSERT_FALSE(notify.path().empty());
    // No watchdog asked for: only readiness and status arrive.
    Process hub({"env", "NOTIFY_SOCKET=" + notify.path(),
                 builtProgram("xap-hub"), "-i", kInterface});
    std::string text;
    ASSERT_TRUE(notify.next(&text, 5000)) << hub.output();
    EXPECT_EQ(text, kReady + "0 clients");

    const int tx = udpSocket(true);
    const int client = udpSocket();
    ASSERT_TRUE(bindTo(client, "127.0.0.1", 3640));
    ASSERT_TRUE(registerClient(tx, client, 3640, 60)) << hub.output();
    // Told within the second of its timer.
    ASSERT_TRUE(notify.next(&text, 3000)) << hub.output();
    EXPECT_EQ(text, kRelaying + "1 client");

    ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va"), 0);
    ASSERT_TRUE(notify.next(&text, 5000)) << hub.output();
    EXPECT_EQ(text, "STATUS=No IPv4 address on va, relaying what arrives");
    ASSERT_EQ(shell("ip addr add 10.9.0.1/24 brd 10.9.0.255 dev va"), 0);
    ASSERT_TRUE(notify.next(&text, 5000)) << hub.output();
    EXPECT_EQ(text, kRelaying + "1 client");
    close(tx);
    close(client);
    // Nothing more while nothing changes.
    EXPECT_FALSE(notify.next(&text, 1500)) << text;
  }
}

}  // namespace
