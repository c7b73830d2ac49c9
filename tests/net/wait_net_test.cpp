// The hub's reaper under clients that heartbeat often: seconds of real
// timers, in a private two-host network.
#include "support/messages.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "xap/xap.h"

using namespace xaptest;

namespace {

// Every datagram of a 20/s stream from the remote host reaches a client
// that heartbeats every second, across more than one reaper run (10 s).
TEST(HubReaper, OneSecondHeartbeatClientLosesNothingUnderA20PerSecondStream) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  // The default log level: a stream of inf lines would fill the pipe.
  Process hub({builtProgram("xap-hub"), "-i", kInterface});
  ASSERT_TRUE(hub.waitFor("UID FF.00A5DC01:0000\n")) << hub.output();
  const int client = udpSocket();
  const int tx = udpSocket(true);
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  ASSERT_TRUE(bindTo(client, "127.0.0.1", 3640));
  // Registered once its own heartbeat comes back (retried: the hub may
  // still be starting).
  ASSERT_TRUE(registerClient(tx, client, 3640, 1));

  constexpr int kDatagrams = 260;  // 13 s at 20/s
  int received = 0;
  auto take = [&] { received += takeWaiting(client, "stream "); };
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * i));
    if (i % 20 == 0) {
      ASSERT_TRUE(sendTo(tx, clientHeartbeat(3640, 1), kBroadcast, XAP_PORT));
    }
    ASSERT_TRUE(sendTo(remote, "stream " + std::to_string(i) + "\n",
                       kBroadcast, XAP_PORT));
    take();
  }
  for (int i = 0; i < 20 && received < kDatagrams; ++i) {
    usleep(50000);
    take();
  }
  EXPECT_EQ(received, kDatagrams);
  close(client);
  close(tx);
  close(remote);
}

}  // namespace
