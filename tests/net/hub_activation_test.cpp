// The hub started by socket activation, as its socket unit starts it, and
// the receive buffer of the socket it binds itself; in a private network.
#include "support/netns.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace xaptest;

namespace {

const std::string kIdentity =
    "Source tavix.hub.RaspberryPi-10.9.0.1 UID FF.00A5DC01:0000\n";

#ifndef XAP_HAVE_SYSTEMD
#define XAPTEST_NEED_SYSTEMD() GTEST_SKIP() << "xap-hub built without libsystemd"
#else
#define XAPTEST_NEED_SYSTEMD() (void)0
#endif

// The hub behind systemd-socket-activate, which binds listen (with
// options such as --datagram), and execs the hub in its own process when
// the first datagram or connection arrives.
std::vector<std::string> activated(const std::vector<std::string> &socket,
                                   const std::vector<std::string> &hubArgs) {
  std::vector<std::string> argv{"systemd-socket-activate"};
  argv.insert(argv.end(), socket.begin(), socket.end());
  argv.push_back(builtProgram("xap-hub"));
  argv.insert(argv.end(), hubArgs.begin(), hubArgs.end());
  return argv;
}

// Output of a shell command, run in this process's network.
std::string shellOutput(const std::string &command) {
  std::string out;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

TEST(HubActivation, HeartbeatThatWaitedInTheSocketRegistersTheDevice) {
  XAPTEST_NEED_SYSTEMD();
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  Process hub(activated({"--datagram", "-l", "0.0.0.0:3639"},
                        {"-i", kInterface, "-d", "6"}));
  ASSERT_TRUE(hub.waitFor("Listening on 0.0.0.0:3639 as 3.")) << hub.output();

  // Port 3639 is held, and no hub runs: the device takes a loopback port,
  // and its first heartbeat waits in the socket and starts the hub.
  Process device({builtProgram("xap-listen"), "-i", kInterface, "-d", "6"});
  ASSERT_TRUE(device.waitFor("Broadcast socket port 3639 in use"))
      << device.output();
  ASSERT_TRUE(device.waitFor("Discovered port 3640")) << device.output();
  ASSERT_TRUE(hub.waitFor("Connected port 3640", 10000)) << hub.output();
  const std::string &out = hub.output();
  const size_t took = out.find(
      "Acquired broadcast socket, port 3639, from the service manager\n");
  ASSERT_NE(took, std::string::npos) << out;
  EXPECT_EQ(out.find("Assuming no local hub is active"), std::string::npos);
  ASSERT_NE(out.find(kIdentity, took), std::string::npos);
  // The device's heartbeat is the first datagram the hub reads.
  EXPECT_EQ(out.find("Message from client 10.9.0.1:", took),
            out.find("Message from client"));

  // Relays reach the device.
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  const std::string event =
      "xap-header\n{\nv=12\nhop=1\nuid=FF987600\nclass=xapbsc.event\n"
      "source=remote.device.lamp\n}\nxapbsc.event\n{\nstate=on\n}\n";
  EXPECT_TRUE(sendTo(remote, event, kBroadcast, 3639));
  EXPECT_TRUE(device.waitFor("source=remote.device.lamp")) << device.output();
  close(remote);
}

TEST(HubActivation, SocketOfTheWrongKindIsRefusedWithStatus1) {
  XAPTEST_NEED_SYSTEMD();
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  struct Row {
    std::vector<std::string> socket;
    const char *trigger;  // a shell line that wakes systemd-socket-activate
    std::string line;
  } rows[] = {
      {{"-l", "0.0.0.0:3639"}, "exec 3<>/dev/tcp/127.0.0.1/3639",
       "the socket handed over is IPv4 TCP, port 3639, not an IPv4 UDP "
       "socket bound to port 3639"},
      // What a bare port makes, in a socket unit too: dual-stack IPv6.
      {{"--datagram", "-l", "3639"}, "echo x >/dev/udp/127.0.0.1/3639",
       "the socket handed over is IPv6 UDP, port 3639, not an IPv4 UDP "
       "socket bound to port 3639"},
      {{"--datagram", "-l", "0.0.0.0:3640"}, "echo x >/dev/udp/127.0.0.1/3640",
       "the socket handed over is IPv4 UDP, port 3640, not an IPv4 UDP "
       "socket bound to port 3639"},
      {{"--datagram", "-l", "0.0.0.0:3639", "-l", "0.0.0.0:3641"},
       "echo x >/dev/udp/127.0.0.1/3639",
       "2 sockets handed over, expected one IPv4 UDP socket bound to port "
       "3639"},
  };
  for (const Row &r : rows) {
    Process hub(activated(r.socket, {"-i", kInterface}));
    ASSERT_TRUE(hub.waitFor("Listening on ")) << hub.output();
    // Every socket is listening once the last "Listening" line is out.
    hub.drain(200);
    std::system((std::string("bash -c '") + r.trigger + "' 2>/dev/null").c_str());
    EXPECT_EQ(hub.wait(10000), 1) << hub.output();
    const std::string &out = hub.output();
    EXPECT_NE(out.find("[crt][hub/notify.cpp:"), std::string::npos) << out;
    EXPECT_NE(out.find("] Socket activation: " + r.line + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Source "), std::string::npos) << out;
  }
}

// The buffer as the kernel reports it for port 3639 ("rb" of ss -m): the
// doubled size asked for.
long receiveBufferOfPort3639() {
  const std::string out = shellOutput("ss -uamnH 'sport = :3639' 2>/dev/null");
  std::smatch match;
  if (!std::regex_search(out, match, std::regex("rb([0-9]+)"))) return -1;
  return std::stol(match[1]);
}

TEST(HubReceiveBuffer, OptionSetsTheBufferOfTheSocketTheHubBinds) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  const long limit =
      std::atol(shellOutput("cat /proc/sys/net/core/rmem_max").c_str());
  ASSERT_GT(limit, 0);
  ASSERT_LT(limit, 1L << 29);
  // More than the system's limit: only a process that may pass it (as
  // this one may, or not) gets it all; the hub has the same rights.
  const long asked = limit + 1000000;
  const int probe = udpSocket();
  const int size = static_cast<int>(asked);
  const bool mayPass =
      setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
  close(probe);

  Process hub({builtProgram("xap-hub"), "-i", kInterface, "-d", "6",
               "--receive-buffer", std::to_string(asked)});
  ASSERT_TRUE(hub.waitFor(kIdentity)) << hub.output();
  const std::string line =
      mayPass ? "[inf][hub/listen.cpp:" : "[wrn][hub/listen.cpp:";
  const std::string text =
      mayPass ? "] Receive buffer " + std::to_string(asked) + " bytes\n"
              : "] Receive buffer " + std::to_string(limit) +
                    " bytes, less than the " + std::to_string(asked) +
                    " asked for (net.core.rmem_max)\n";
  const std::string &out = hub.output();
  const size_t at = out.find(text);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.rfind(line, at), out.rfind('\n', at) + 1) << out;
  // The kernel's own figure: the doubled size.
  EXPECT_EQ(receiveBufferOfPort3639(), 2 * (mayPass ? asked : limit));
}

}  // namespace
