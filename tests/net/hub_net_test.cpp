// The real hub on real sockets, in a private two-host network.
#include "support/child.h"
#include "support/messages.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace xaptest;

namespace {

const std::string kIdentity =
    "Source tavix.hub.RaspberryPi-10.9.0.1 UID FF.00A5DC01:0000\n";

const std::string kEvent =
    "xap-header\n{\nv=12\nhop=1\nuid=FF987600\nclass=xapbsc.event\n"
    "source=remote.device.lamp\n}\nxapbsc.event\n{\nstate=on\n}\n";

class HubNet : public ::testing::Test {
 protected:
  void SetUp() override {
    XAPTEST_NEED_NETWORK(net);
    hub = std::make_unique<Process>(std::vector<std::string>{
        builtProgram("xap-hub"), "-i", kInterface, "-d", "7"});
    ASSERT_TRUE(hub->waitFor(kIdentity)) << hub->output();
    // The start-up heartbeat is sent and heard at the end of the first pass.
    ASSERT_TRUE(hub->waitFor("Detected our own heartbeat not forwarding"));
    tx = udpSocket(true);
    fds.push_back(tx);
  }

  // A local client: bound on a loopback port, heartbeating through the
  // interface like any application of host A. Registered once the hub
  // says so.
  // Like an application, it receives on its bound socket and sends from
  // an unbound one (tx).
  int client(int port, int interval = 60) {
    const int fd = udpSocket();
    EXPECT_TRUE(bindTo(fd, "127.0.0.1", port));
    fds.push_back(fd);
    const size_t connected = hub->count("Connected port " + std::to_string(port));
    EXPECT_TRUE(sendTo(tx, clientHeartbeat(port, interval), kBroadcast, 3639));
    EXPECT_TRUE(waitForCount("Connected port " + std::to_string(port),
                             connected + 1));
    std::string own;
    EXPECT_TRUE(receive(fd, &own)) << "a new client gets its own heartbeat";
    EXPECT_EQ(own, clientHeartbeat(port, interval));
    return fd;
  }

  bool waitForCount(const std::string &text, size_t n, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      if (hub->count(text) >= n) return true;
      hub->waitFor("\x01never\x01", 50);
    }
    return hub->count(text) >= n;
  }

  // Sends a marker from host A and expects it as the next datagram at fd:
  // whatever the hub relayed before it would show up first.
  void expectNextIsMarker(int fd, const std::string &marker) {
    std::string got;
    ASSERT_TRUE(receive(fd, &got));
    EXPECT_EQ(got, marker);
  }

  void TearDown() override {
    for (int fd : fds) close(fd);
  }

  PrivateNetwork net;
  std::unique_ptr<Process> hub;
  std::vector<int> fds;
  int tx = -1;
};

TEST_F(HubNet, PrintsBannerThenIdentity) {
  const std::string &out = hub->output();
  ASSERT_EQ(out.rfind("xAP HUB\n", 0), 0u) << out;
  // Three banner lines, an empty line, then the log and the identity.
  size_t lines = 0, at = 0;
  for (; lines < 3; ++lines) at = out.find('\n', at) + 1;
  EXPECT_EQ(out[at], '\n');
  EXPECT_NE(out.find("[inf][xap/init.cpp:"), std::string::npos);
  EXPECT_NE(out.find("va: address 10.9.0.1"), std::string::npos);
  EXPECT_NE(out.find("va: netmask 255.255.255.0"), std::string::npos);
  EXPECT_NE(out.find("Autoconfig: xAP broadcasts on 10.9.0.255:3639"),
            std::string::npos);
  EXPECT_NE(out.find("Acquired broadcast socket, port 3639"), std::string::npos);
}

TEST_F(HubNet, SecondHubIsRefused) {
  Process second({builtProgram("xap-hub"), "-i", kInterface});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.output().find("Port 3639 not available"), std::string::npos)
      << second.output();
  EXPECT_NE(second.output().find("[crt]"), std::string::npos);
}

TEST_F(HubNet, RemoteHostReceivesHubHeartbeatByteForByte) {
  // The start-up heartbeat went out before a remote listener existed; a
  // fresh hub in a fresh network sends the next one.
  hub.reset();
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  fds.push_back(remote);
  ASSERT_TRUE(bindTo(remote, "0.0.0.0", 3639));
  Process fresh({builtProgram("xap-hub"), "-i", kInterface});
  std::string got;
  ASSERT_TRUE(receive(remote, &got, 5000));
  EXPECT_EQ(got, "xap-hbeat\n{\nv=13\nhop=1\nuid=FF.00A5DC01:0000\n"
                 "class=xap-hbeat.alive\nsource=tavix.hub.RaspberryPi-10.9.0.1\n"
                 "interval=60\nport=3639\npid=10.9.0.1:" +
                     std::to_string(fresh.pid()) + "\n}\n");
}

TEST_F(HubNet, RelaysLocalAndRemoteDatagramsUnchangedToEveryClient) {
  const int first = client(3640);
  const int second = client(3641);
  std::string got;
  // The first client also hears the second one's heartbeat.
  ASSERT_TRUE(receive(first, &got));
  EXPECT_EQ(got, clientHeartbeat(3641, 60));

  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  fds.push_back(remote);
  ASSERT_TRUE(sendTo(remote, kEvent, kBroadcast, 3639));
  for (int fd : {first, second}) {
    ASSERT_TRUE(receive(fd, &got));
    EXPECT_EQ(got, kEvent);
  }
  ASSERT_TRUE(hub->waitFor("Message originated remotely"));

  const std::string local = "local text, not even a message\n";
  ASSERT_TRUE(sendTo(tx, local, kBroadcast, 3639));
  for (int fd : {first, second}) {
    ASSERT_TRUE(receive(fd, &got));
    EXPECT_EQ(got, local);
  }
  // Newest entry first.
  const std::string &out = hub->output();
  const size_t last = out.rfind("Relayed to 3640");
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(out.rfind("Relayed to 3641", last), last);
}

TEST_F(HubNet, HeartbeatAnnouncingTheHubPortIsNeverRelayed) {
  const int fd = client(3640);
  ASSERT_TRUE(sendTo(tx, clientHeartbeat(3639, 60), kBroadcast, 3639));
  ASSERT_TRUE(waitForCount("Detected our own heartbeat not forwarding", 2));
  const std::string marker = "marker\n";
  ASSERT_TRUE(sendTo(tx, marker, kBroadcast, 3639));
  expectNextIsMarker(fd, marker);
}

TEST_F(HubNet, StopHeartbeatDropsTheClient) {
  const int staying = client(3640);
  const int leaving = client(3641);
  std::string got;
  ASSERT_TRUE(receive(staying, &got));  // the leaving client's heartbeat

  ASSERT_TRUE(sendTo(tx, clientHeartbeat(3641, 60, "xap-hbeat.stop"),
                     kBroadcast, 3639));
  ASSERT_TRUE(hub->waitFor("Disconnecting port 3641 due xap-hbeat.stop"));
  ASSERT_TRUE(receive(staying, &got));
  EXPECT_EQ(got, clientHeartbeat(3641, 60, "xap-hbeat.stop"));
  const std::string marker = "after the stop\n";
  ASSERT_TRUE(sendTo(tx, marker, kBroadcast, 3639));
  expectNextIsMarker(staying, marker);
  EXPECT_FALSE(receive(leaving, &got, 300)) << "got: " << got;

  // A capitalised stop class is no stop: the client comes back.
  ASSERT_TRUE(sendTo(tx, clientHeartbeat(3641, 60, "XAP-HBEAT.STOP"),
                     kBroadcast, 3639));
  ASSERT_TRUE(hub->waitFor("Heartbeat for port 3641"));
  ASSERT_TRUE(receive(leaving, &got));
  EXPECT_EQ(got, clientHeartbeat(3641, 60, "XAP-HBEAT.STOP"));
}

TEST_F(HubNet, ReaperDropsClientWithShortInterval) {
  const int fd = client(3640, 0);
  // One reaper period to live: the next reaper run, at most 10 s away,
  // drops it.
  ASSERT_TRUE(hub->waitFor("Disconnecting port 3640 due to loss of heartbeat",
                           12000));
  const int other = client(3641);
  const std::string marker = "after the reaper\n";
  ASSERT_TRUE(sendTo(tx, marker, kBroadcast, 3639));
  expectNextIsMarker(other, marker);
  std::string got;
  EXPECT_FALSE(receive(fd, &got, 300)) << "got: " << got;
}

TEST_F(HubNet, ClientWhosePortHasGoneIsDroppedAndTheOthersMissNothing) {
  const int staying = client(3640);
  const int leaving = client(3641);
  std::string got;
  ASSERT_TRUE(receive(staying, &got));  // the leaving client's heartbeat
  close(leaving);
  fds.erase(std::find(fds.begin(), fds.end(), leaving));
  // The newer entry, 3641, is sent to first: its port unreachable report
  // must not cost the staying client its datagram.
  for (int i = 0; i < 3; ++i) {
    const std::string text = "datagram " + std::to_string(i) + "\n";
    ASSERT_TRUE(sendTo(tx, text, kBroadcast, 3639));
    ASSERT_TRUE(receive(staying, &got)) << i;
    EXPECT_EQ(got, text);
  }
  ASSERT_TRUE(hub->waitFor("Disconnecting port 3641, nothing listens on it"));
  hub->drain(200);
  EXPECT_EQ(hub->count("Relayed to 3641"), 2u)
      << "its heartbeat and the first datagram";
}

// The relay socket's port is the source port of every relay and of the
// hub's heartbeat, so anyone may send the hub a report that a client's
// port is unreachable. Only a report raised on this host counts, and only
// when the hub finds the port free itself: the client keeps receiving
// whatever report comes first, and is dropped once its port has gone.
TEST_F(HubNet, ForgedUnreachableReportsDoNotDropALiveClient) {
  const int fd = client(3640);
  const std::string probe = "whose relay\n";
  ASSERT_TRUE(sendTo(tx, probe, kBroadcast, 3639));
  std::string got;
  sockaddr_in relay{};
  ASSERT_TRUE(receive(fd, &got, 3000, &relay));
  const int relayPort = ntohs(relay.sin_port);
  struct Forger {
    const char *name;
    int host;  // a remote host, or -1 for host A
    const char *to;
    std::string ignored;  // the hub's dbg line
  } forgers[] = {
      {"a host of the LAN", 0, kHostA,
       "Unreachable report for port 3640 from 10.9.0.2 ignored"},
      {"a program of this host", -1, "127.0.0.1",
       "Port 3640 reported unreachable but held, kept"},
  };
  int sequence = 0;
  for (const Forger &f : forgers) {
    ASSERT_TRUE(net.sendPortUnreachable(f.host, f.to, "127.0.0.1", relayPort,
                                        "127.0.0.1", 3640))
        << f.name;
    // The hub reads the reports after each relay.
    for (int i = 0; i < 5; ++i) {
      const std::string text = "datagram " + std::to_string(++sequence) + "\n";
      ASSERT_TRUE(sendTo(tx, text, kBroadcast, 3639));
      ASSERT_TRUE(receive(fd, &got)) << f.name << " " << i;
      EXPECT_EQ(got, text);
      if (i == 0) {
        EXPECT_TRUE(hub->waitFor(f.ignored)) << f.name;
      }
    }
  }
  EXPECT_EQ(hub->count("Disconnecting port 3640"), 0u);

  close(fd);
  fds.erase(std::find(fds.begin(), fds.end(), fd));
  ASSERT_TRUE(sendTo(tx, "after the close\n", kBroadcast, 3639));
  EXPECT_TRUE(hub->waitFor("Disconnecting port 3640, nothing listens on it"));
}

TEST_F(HubNet, DatagramFromLoopbackIsRelayedButNeverRegisters) {
  const int fd = client(3640);
  const int sender = udpSocket();
  fds.push_back(sender);
  const std::string beat = clientHeartbeat(3650, 60);
  ASSERT_TRUE(sendTo(sender, beat, "127.0.0.1", 3639));
  std::string got;
  ASSERT_TRUE(receive(fd, &got));
  EXPECT_EQ(got, beat);
  EXPECT_TRUE(hub->waitFor("Message from client 127.0.0.1:"));
  EXPECT_TRUE(hub->waitFor("Relayed to 3640"));
  EXPECT_EQ(hub->count("Connected port 3650"), 0u);
}

// A heartbeat that crossed a bridge comes from this host's address (the
// bridge broadcast it here) but is a device's elsewhere: relayed, and the
// registry never changes for it, whatever port it names.
TEST_F(HubNet, CrossedHeartbeatsAreRelayedButNeverChangeTheRegistry) {
  const int fd = client(3640);
  const int held = udpSocket();
  fds.push_back(held);
  ASSERT_TRUE(bindTo(held, "127.0.0.1", 3650));
  const std::string rows[] = {
      heartbeatText({.port = 3650, .hop = 2}),                           // new
      heartbeatText({.cls = "xap-hbeat.stop", .port = 3640, .hop = 3}),  // stop
      heartbeatText({.port = 3639, .hop = 2}),  // another site's hub
      heartbeatText({.port = 3650, .hop = 150}),  // no hop at all
  };
  for (const std::string &beat : rows) {
    ASSERT_TRUE(sendTo(tx, beat, kBroadcast, 3639));
    std::string got;
    ASSERT_TRUE(receive(fd, &got)) << beat;
    EXPECT_EQ(got, beat);
  }
  const std::string marker = "after the crossed heartbeats\n";
  ASSERT_TRUE(sendTo(tx, marker, kBroadcast, 3639));
  expectNextIsMarker(fd, marker);
  std::string got;
  EXPECT_FALSE(receive(held, &got, 300)) << "got: " << got;
  EXPECT_TRUE(waitForCount("Heartbeat from beyond a bridge (hop ", 4));
  EXPECT_EQ(hub->count("Connected port 3650"), 0u);
  EXPECT_EQ(hub->count("Disconnecting port 3640"), 0u);
}

// Hostile and broken datagrams, local and remote: the hub keeps running and
// relaying, each datagram reaches the client as received (cut to 1499
// bytes), and none registers a client it should not.
TEST_F(HubNet, SurvivesBadInput) {
  const int fd = client(3640);
  std::string pairs = "xap-header\n{\n";
  for (int i = 0; i < 200; ++i) pairs += "k" + std::to_string(i) + "=v\n";
  pairs += "}\n";
  const std::string binary("\0\x01\xff{}=\n\0xap-hbeat\n{\nport=3641\n", 30);
  struct Case {
    std::string data;
    bool registers;
  } cases[] = {
      {std::string(1499, 'x'), false},
      {std::string(1500, 'y'), false},
      {std::string(4000, '{'), false},
      {binary, false},
      {"no braces at all", false},
      {pairs, false},
      {"xap-hbeat\n{\ninterval=60\n}\n", false},
      {"xap-hbeat\n{\nport=3642\n}\n", false},
      {clientHeartbeat(0, 60), false},
      {clientHeartbeat(-3642, 60), false},
      {clientHeartbeat(65536 + 3642, 60), false},
      {"xap-hbeat\n{\ninterval=60\nport=99999999999999999999\n}\n", false},
      {"xap-hbeat\n{\ninterval=60\nport=abc\n}\n", false},
      {"xap-hbeat\n{\ninterval=99999999999999999999\nport=3643\n}\n", true},
      {"xap-hbeat\n{\ninterval=-99999999999\nport=3644\n}\n", true},
      {"xap-hbeat\n{\ninterval=soon\nport=3645\n}\n", true},
  };
  // The ports that register have a listener: the hub registers no other.
  for (int port : {3643, 3644, 3645}) {
    const int held = udpSocket();
    ASSERT_TRUE(bindTo(held, "127.0.0.1", port));
    fds.push_back(held);
  }
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  fds.push_back(remote);
  for (const Case &c : cases) {
    for (int from : {tx, remote}) {
      ASSERT_TRUE(sendTo(from, c.data, kBroadcast, 3639));
      std::string got;
      ASSERT_TRUE(receive(fd, &got)) << c.data.substr(0, 40);
      EXPECT_EQ(got, c.data.substr(0, 1499)) << c.data.substr(0, 40);
    }
  }
  // The empty datagram is neither logged nor relayed.
  ASSERT_TRUE(sendTo(tx, "", kBroadcast, 3639));
  const std::string marker = "still here\n";
  ASSERT_TRUE(sendTo(tx, marker, kBroadcast, 3639));
  expectNextIsMarker(fd, marker);

  hub->drain(200);
  for (int port : {3641, 3642, 0}) {
    EXPECT_EQ(hub->count("Connected port " + std::to_string(port) + "\n"), 0u)
        << port;
  }
  for (int port : {3643, 3644, 3645})
    EXPECT_EQ(hub->count("Connected port " + std::to_string(port) + "\n"), 1u)
        << port;
  EXPECT_NE(hub->output().find("Dropping key/section pairs"), std::string::npos);
  EXPECT_NE(hub->output().find("Missing port in heartbeat"), std::string::npos);
  EXPECT_NE(hub->output().find("Missing interval in heartbeat"),
            std::string::npos);
  EXPECT_EQ(hub->wait(0), -1) << "the hub is still running";
}

// A local program announces thousands of invented ports with huge
// intervals while a real client takes a 100/s stream from the remote
// host: the client receives all of it.
TEST(HubForgery, ForgedRegistrationsDoNotStarveARealClient) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  // The default log level: lines for each datagram would fill the pipe.
  Process hub({builtProgram("xap-hub"), "-i", kInterface});
  ASSERT_TRUE(hub.waitFor(kIdentity)) << hub.output();
  const int client = udpSocket();
  const int tx = udpSocket(true);
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  ASSERT_TRUE(bindTo(client, "127.0.0.1", 3640));
  ASSERT_TRUE(registerClient(tx, client, 3640, 60));

  constexpr int kDatagrams = 300;  // 3 s at 100/s
  constexpr int kForgedPerDatagram = 17;  // 5100 ports
  int received = 0;
  auto take = [&] { received += takeWaiting(client, "stream "); };
  const auto start = std::chrono::steady_clock::now();
  int forged = 20000;
  for (int i = 0; i < kDatagrams; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
    for (int f = 0; f < kForgedPerDatagram; ++f) {
      sendTo(tx, clientHeartbeat(forged++, 2147483647), kBroadcast, 3639);
      take();
    }
    ASSERT_TRUE(sendTo(remote, "stream " + std::to_string(i) + "\n",
                       kBroadcast, 3639));
    take();
  }
  for (int i = 0; i < 40 && received < kDatagrams; ++i) {
    usleep(50000);
    take();
  }
  EXPECT_EQ(received, kDatagrams);
  EXPECT_EQ(hub.wait(0), -1) << "the hub is still running";
  close(client);
  close(tx);
  close(remote);
}

// A host on a second network of a multi-homed box (vc, 10.10.0.0/24)
// reaches the local clients by default; with --interface-only the hub
// relays only what arrives on its interface, va.
TEST(HubInterfaceOnly, RelaysOnlyWhatArrivesOnTheHubsInterface) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  const int second = net.addRemoteHost("vc", "10.10.0.1/24", "10.10.0.2/24");
  ASSERT_EQ(second, 1) << net.why();
  const int client = udpSocket();
  ASSERT_TRUE(bindTo(client, "127.0.0.1", 3640));
  const int tx = udpSocket(true);
  const int lan = net.remoteSocket();
  const int other = net.remoteSocket(second);
  const int loopback = udpSocket();
  ASSERT_GE(lan, 0);
  ASSERT_GE(other, 0);
  struct Sender {
    const char *name;
    int fd;
    const char *to;
    bool onInterface;
  } senders[] = {
      {"local", tx, kBroadcast, true},
      {"lan", lan, kBroadcast, true},
      {"second network", other, "10.10.0.255", false},
      {"loopback", loopback, "127.0.0.1", false},
  };
  for (const bool only : {false, true}) {
    std::vector<std::string> args{builtProgram("xap-hub"), "-i", kInterface,
                                  "-d", "7"};
    if (only) args.push_back("--interface-only");
    Process hub(args);
    ASSERT_TRUE(hub.waitFor("Detected our own heartbeat not forwarding"))
        << hub.output();
    ASSERT_TRUE(sendTo(tx, clientHeartbeat(3640, 60), kBroadcast, 3639));
    std::string got;
    ASSERT_TRUE(receive(client, &got)) << hub.output();
    EXPECT_EQ(got, clientHeartbeat(3640, 60));
    for (const Sender &s : senders) {
      const std::string text = std::string("from ") + s.name + "\n";
      ASSERT_TRUE(sendTo(s.fd, text, s.to, 3639)) << s.name;
      // A marker from host A shows what came before it.
      ASSERT_TRUE(sendTo(tx, "marker\n", kBroadcast, 3639));
      const bool relayed = !only || s.onInterface;
      if (relayed) {
        ASSERT_TRUE(receive(client, &got)) << s.name << " " << only;
        EXPECT_EQ(got, text) << only;
      }
      ASSERT_TRUE(receive(client, &got)) << s.name << " " << only;
      EXPECT_EQ(got, "marker\n") << s.name << " " << only;
    }
    hub.drain(300);
    EXPECT_EQ(hub.count("Message arrived on another interface, not relayed"),
              only ? 2u : 0u);
  }
  for (int fd : {client, tx, lan, other, loopback}) close(fd);
}

// Waits (bounded) until pid is stopped by a signal.
bool waitStopped(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() &&
        line[close + 2] == 'T')
      return true;
    usleep(10000);
  }
  return false;
}

// An interface taken away and made again (a USB adapter plugged back, a
// bridge rebuilt) comes back under a new index: --interface-only relays
// what arrives on it as before. While the hub runs it sees the address go
// and come back; a hub stopped meanwhile (a host suspended) wakes to all
// the events at once, the address the same as before.
TEST(HubInterfaceOnly, FollowsTheInterfaceWhenItIsMadeAgain) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  const std::string make =
      "ip link add vd type veth peer name vd2 && ip link set vd2 up && "
      "ip addr add 10.20.0.1/24 dev vd && ip link set vd up";
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "made again while the hub is stopped"
                         : "made again while the hub runs");
    ASSERT_EQ(std::system(make.c_str()), 0);
    const int client = udpSocket();
    ASSERT_TRUE(bindTo(client, "127.0.0.1", 3640));
    const int tx = udpSocket(true);
    Process hub({builtProgram("xap-hub"), "-i", "vd", "-d", "7",
                 "--interface-only"});
    ASSERT_TRUE(hub.waitFor("Detected our own heartbeat not forwarding"))
        << hub.output();
    ASSERT_TRUE(sendTo(tx, clientHeartbeat(3640, 60), "10.20.0.255", 3639));
    std::string got;
    ASSERT_TRUE(receive(client, &got)) << hub.output();
    EXPECT_EQ(got, clientHeartbeat(3640, 60));

    if (stopped) {
      ASSERT_EQ(kill(hub.pid(), SIGSTOP), 0);
      ASSERT_TRUE(waitStopped(hub.pid()));
    }
    ASSERT_EQ(std::system("ip link del vd"), 0);
    if (!stopped) {
      ASSERT_TRUE(hub.waitFor("vd: no IPv4 address, waiting for one"))
          << hub.output();
    }
    ASSERT_EQ(std::system(make.c_str()), 0);
    if (stopped) {
      ASSERT_EQ(kill(hub.pid(), SIGCONT), 0);
    } else {
      ASSERT_TRUE(hub.waitFor("vd: address 10.20.0.1")) << hub.output();
    }
    ASSERT_TRUE(sendTo(tx, kEvent, "10.20.0.255", 3639));
    // Within a second; the hub's own heartbeat, sent a second after the
    // address returns, may come first.
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::seconds(1);
    auto left = [&deadline] {
      return static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              deadline - steady_clock::now())
              .count());
    };
    bool relayed = false;
    while (!relayed && left() > 0 && receive(client, &got, left()))
      relayed = got == kEvent;
    EXPECT_TRUE(relayed) << hub.output();
    EXPECT_EQ(hub.count("Message arrived on another interface, not relayed"),
              0u);
    close(client);
    close(tx);
    ASSERT_EQ(std::system("ip link del vd"), 0);
  }
}

// The relay socket asks for unreachable reports, and one that arrives
// for a datagram that is not a relay (here the hub's heartbeat to the
// peer of a /31 link, whose "broadcast" address is that peer) fails the
// socket's next send once. That send is the next heartbeat: it goes out
// all the same.
TEST(HubRelayErrors, AnUnreachableReportDoesNotCostTheNextHeartbeat) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  ASSERT_EQ(net.addRemoteHost("vp", "10.30.0.0/31", "10.30.0.1/31"), 1)
      << net.why();
  ASSERT_EQ(netCounter("Icmp", "InDestUnreachs"), 0);
  Process hub({builtProgram("xap-hub"), "-i", "vp", "-d", "6"});
  ASSERT_TRUE(hub.waitFor("] send\n")) << hub.output();
  // Nothing listens on the peer: the address goes once its report for
  // the heartbeat is back (the hub logs a send before it sends), and
  // the hub heartbeats again a second after the address returns.
  ASSERT_EQ(waitNetCounter("Icmp", "InDestUnreachs", 1), 1) << hub.output();
  ASSERT_EQ(std::system("ip addr del 10.30.0.0/31 dev vp"), 0);
  ASSERT_TRUE(hub.waitFor("vp: no IPv4 address")) << hub.output();
  ASSERT_EQ(std::system("ip addr add 10.30.0.0/31 dev vp"), 0);
  ASSERT_TRUE(hub.waitFor("vp: address 10.30.0.0")) << hub.output();
  for (int i = 0; i < 100 && hub.count("] send\n") < 2; ++i)
    hub.waitFor("\x01never\x01", 50);
  EXPECT_EQ(hub.count("] send\n"), 2u) << hub.output();
  EXPECT_EQ(hub.count("Tx xAP packet"), 0u) << hub.output();
}

// A burst that queues while the hub is stopped is read in drains of many
// datagrams and sent in batches of many messages: every datagram must
// still reach exactly the clients live after its own handling, each
// client in arrival order. Heartbeats in the burst connect, stop and
// revive clients mid-drain (also at the drain's 64-datagram bound), and
// 21 clients make a drain's fan-out pass the 1,024 messages of one send.
TEST_F(HubNet, BurstIsRelayedInOrderToTheClientsLiveAtEachDatagram) {
  constexpr int kFirst = 3640, kClients = 20, kNewcomer = kFirst + kClients;
  std::map<int, int> fdOf;
  for (int port = kFirst; port < kFirst + kClients; ++port) fdOf[port] = client(port);
  const int newcomer = udpSocket();
  ASSERT_TRUE(bindTo(newcomer, "127.0.0.1", kNewcomer));
  fds.push_back(newcomer);
  fdOf[kNewcomer] = newcomer;
  for (auto &[port, fd] : fdOf) {
    const int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  fds.push_back(remote);
  // Settle: every client reads up to a marker, past the heartbeats of the
  // clients registered after it.
  const std::string ready = "ready\n";
  ASSERT_TRUE(sendTo(tx, ready, kBroadcast, 3639));
  for (int port = kFirst; port < kFirst + kClients; ++port) {
    std::string got;
    do ASSERT_TRUE(receive(fdOf[port], &got)) << port;
    while (got != ready);
  }

  struct Datagram {
    int from;
    std::string data;
  };
  std::vector<Datagram> burst;
  for (int i = 0; i < 150; ++i) {
    std::string data = "burst " + std::to_string(i) + "\n";
    // Mostly local: a datagram from the remote host takes a page of the
    // hub's default receive buffer, a local one about 800 bytes.
    int from = i % 15 == 0 ? remote : tx;
    switch (i) {
      case 10: data = clientHeartbeat(kNewcomer, 60); from = tx; break;
      case 20: data = clientHeartbeat(kFirst + 1, 60, "xap-hbeat.stop"); from = tx; break;
      case 30: data = clientHeartbeat(3639, 60); from = tx; break;
      case 40: data = ""; break;
      case 50: data = clientHeartbeat(kFirst + 1, 60); from = tx; break;
      case 63: data = clientHeartbeat(kFirst + 2, 60, "xap-hbeat.stop"); from = tx; break;
      case 65: data = clientHeartbeat(kFirst + 2, 60); from = tx; break;
      case 70: data = clientHeartbeat(kFirst + 3, 60, "xap-hbeat.stop"); from = remote; break;
      case 80: data = clientHeartbeat(3999, 60, "xap-hbeat.stop"); from = tx; break;
      case 100: data = clientHeartbeat(kNewcomer, 60, "xap-hbeat.stop"); from = tx; break;
      case 127: data = clientHeartbeat(kFirst, 60, "xap-hbeat.stop"); from = tx; break;
      case 128: data = clientHeartbeat(kFirst, 60); from = tx; break;
    }
    burst.push_back({from, data});
  }
  // What each client must get: the registry as the hub keeps it, applied
  // datagram by datagram before that datagram's relay.
  std::set<int> live;
  for (int port = kFirst; port < kFirst + kClients; ++port) live.insert(port);
  std::map<int, std::vector<std::string>> expected;
  for (const Datagram &d : burst) {
    if (d.data.empty() || d.data == clientHeartbeat(3639, 60)) continue;
    if (d.from == tx && d.data.rfind("xap-hbeat", 0) == 0) {
      const int port = std::stoi(d.data.substr(d.data.find("port=") + 5));
      if (d.data.find("class=xap-hbeat.stop") != std::string::npos)
        live.erase(port);
      else
        live.insert(port);
    }
    for (int port : live) expected[port].push_back(d.data);
  }
  const std::string end = "end of burst\n";
  for (int port : live) expected[port].push_back(end);

  ASSERT_EQ(kill(hub->pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitStopped(hub->pid()));
  for (const Datagram &d : burst) ASSERT_TRUE(sendTo(d.from, d.data, kBroadcast, 3639));
  ASSERT_TRUE(sendTo(tx, end, kBroadcast, 3639));
  ASSERT_EQ(kill(hub->pid(), SIGCONT), 0);
  // The hub writes a log line per client and datagram: read them, or it
  // waits on a full pipe.
  ASSERT_TRUE(hub->waitFor("Rx xAP packet\n" + end, 10000));

  for (auto &[port, fd] : fdOf) {
    std::vector<std::string> got;
    std::string data;
    while (got.size() < expected[port].size() + 1 && receive(fd, &data, 2000)) {
      got.push_back(data);
      if (data == end) break;
    }
    const std::vector<std::string> &want = expected[port];
    size_t same = 0;
    while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
    EXPECT_TRUE(same == got.size() && same == want.size())
        << "client " << port << " got " << got.size() << " datagrams, expected "
        << want.size() << "; first difference at " << same << ": got \""
        << (same < got.size() ? got[same] : "") << "\", expected \""
        << (same < want.size() ? want[same] : "") << "\"";
  }
  EXPECT_EQ(hub->count("Connected port " + std::to_string(kNewcomer) + "\n"), 1u);
  EXPECT_EQ(hub->count("Disconnecting port 3999"), 0u);
}

// The level of each line the hub writes, as its manual gives them: a hub
// at each threshold from 0 to 7 starts, sends its heartbeat, registers a
// client, relays a remote datagram, and loses its address and gets it
// back. Each line appears, under its label, from its level on, and never
// below it.
TEST(HubLogLevels, EachLineAppearsFromItsLevelOn) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  struct Line {
    const char *label;
    int level;
    const char *text;
  };
  const Line lines[] = {
      {"wrn", 4, "va: no IPv4 address, waiting for one\n"},
      {"ntc", 5,
       "va: address 10.9.0.1 netmask 255.255.255.0, xAP broadcasts on 10.9.0.255:3639\n"},
      {"inf", 6, "va: address 10.9.0.1\n"},
      {"inf", 6, "Autoconfig: xAP broadcasts on 10.9.0.255:3639\n"},
      {"inf", 6, "Acquired broadcast socket, port 3639\n"},
      // The hub's own heartbeat: the send logs its text.
      {"inf", 6, "send\nxap-hbeat\n{\nv=13\n"},
      {"inf", 6, "Message from client 10.9.0.2:"},
      {"inf", 6, "Message originated remotely\n"},
      {"inf", 6, "Message originated locally\n"},
      {"inf", 6, "Connected port 3705\n"},
      {"inf", 6, "Relayed to 3705\n"},
      {"dbg", 7, "Rx xAP packet\nxap-hbeat\n"},
      {"dbg", 7, "Tx xAP packet length "},
      {"dbg", 7, "Detected our own heartbeat not forwarding\n"},
      {"dbg", 7, "port 3705 interval 60\n"},
  };
  for (int level = 0; level <= 7; ++level) {
    SCOPED_TRACE("-d " + std::to_string(level));
    const int remote = net.remoteSocket();
    const int tx = udpSocket(true);
    const int fd = udpSocket();
    ASSERT_TRUE(bindTo(remote, "0.0.0.0", 3639));
    ASSERT_TRUE(bindTo(fd, "127.0.0.1", 3705));
    Process hub({builtProgram("xap-hub"), "-i", kInterface, "-d", std::to_string(level)});
    ASSERT_TRUE(hub.waitFor(kIdentity)) << hub.output();
    std::string got;
    EXPECT_TRUE(sendTo(tx, clientHeartbeat(3705, 60), kBroadcast, 3639));
    EXPECT_TRUE(receive(fd, &got) && got == clientHeartbeat(3705, 60));
    EXPECT_TRUE(sendTo(remote, kEvent, kBroadcast, 3639));
    EXPECT_TRUE(receive(fd, &got) && got == kEvent);
    // Heard on the remote host, within a second of the start: the
    // heartbeat went out (before the address goes, when it would wait).
    const auto fromHub = [&] {
      return got.find("source=tavix.hub") != std::string::npos;
    };
    for (int i = 0; i < 5 && !fromHub(); ++i) receive(remote, &got, 1000);
    EXPECT_TRUE(fromHub()) << got;
    ASSERT_EQ(std::system("ip addr del 10.9.0.1/24 dev va"), 0);
    if (level >= 4) {
      EXPECT_TRUE(hub.waitFor("no IPv4 address"));
    }
    ASSERT_EQ(std::system("ip addr add 10.9.0.1/24 dev va"), 0);
    if (level >= 5) {
      EXPECT_TRUE(hub.waitFor("netmask 255.255.255.0, xAP"));
    }
    // What is still to come arrives before the stop.
    hub.drain(200);
    hub.signal(SIGTERM);
    const std::string &out = hub.output();
    for (const Line &line : lines) {
      const size_t at = out.find(line.text);
      if (level < line.level) {
        EXPECT_EQ(at, std::string::npos) << line.text << "\n" << out;
        continue;
      }
      ASSERT_NE(at, std::string::npos) << line.text << "\n" << out;
      const size_t start = out.rfind('\n', at) + 1;
      EXPECT_EQ(out.compare(start, 5, "[" + std::string(line.label) + "]"), 0)
          << line.text << "\n"
          << out;
    }
    EXPECT_EQ(out.find("[err]"), std::string::npos) << out;
    for (int socket : {remote, tx, fd}) close(socket);
  }
}

TEST(HubStartUp, InterfaceFailuresEndWithStatus1) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  // An interface without an IPv4 address.
  ASSERT_EQ(std::system("ip link add bare type veth peer name bare2 >/dev/null 2>&1"), 0);
  const std::string hub = builtProgram("xap-hub");
  struct Row {
    std::string ifname;
    std::string line;
  } rows[] = {
      {"bare", "Unable to query capabilities of interface bare"},
      {"nosuchif0", "Unable to query capabilities of interface nosuchif0"},
      {"sixteen-chars-xx", "Unable to query capabilities of interface sixteen-chars-xx"},
      {std::string(100, 'n'), "Unable to query capabilities of interface " + std::string(100, 'n')},
  };
  for (const Row &r : rows) {
    const ChildResult result = runProgram({hub, "-i", r.ifname});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    const std::string out = result.output.substr(result.output.find("\n\n") + 2);
    EXPECT_EQ(out.rfind("[crt][xap/init.cpp:", 0), 0u) << out;
    EXPECT_NE(out.find("] errno "), std::string::npos);
    EXPECT_NE(out.find("] " + r.line + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Source "), std::string::npos);
  }
}

}  // namespace
