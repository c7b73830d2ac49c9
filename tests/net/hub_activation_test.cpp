// The hub started by socket activation, as its socket unit starts it, the
// receive buffer of the socket it binds itself, and its log lines on the
// journal's stream; in a private network.
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace xaptest;

namespace {

const std::string kIdentity =
    "Source tavix.hub.RaspberryPi-10.9.0.1 UID FF.00A5DC01:0000\n";

// The hub behind systemd-socket-activate, which binds listen (with
// options such as --datagram), and execs the hub in its own process when
// the first datagram or connection arrives.
std::vector<std::string> activated(const std::vector<std::string> &socket,
                                   const std::vector<std::string> &hubArgs) {
  std::vector<std::string> argv{"systemd-socket-activate"};
  // It passes on only the variables it is told to: under emulation the
  // hub needs the emulator's library prefix (dist/cross-test.sh).
  if (std::getenv("QEMU_LD_PREFIX") != nullptr)
    argv.insert(argv.end(), {"-E", "QEMU_LD_PREFIX"});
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

// The variables count only for the process LISTEN_PID names, and must be
// numbers; sockets meant for another process are not the hub's.
TEST(HubActivation, VariablesForAnotherProcessAreIgnoredUnreadableOnesRefused) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  struct Row {
    const char *variables;  // $$ is the hub's own pid
    int status;             // -1: the hub runs, on a port it bound itself
  } rows[] = {
      {"LISTEN_PID=1 LISTEN_FDS=1", -1},
      {"LISTEN_PID=$$ LISTEN_FDS=0", -1},
      {"LISTEN_PID=$$ LISTEN_FDS=1x", 1},
      {"LISTEN_PID=x LISTEN_FDS=1", 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.variables);
    Process hub({"sh", "-c", std::string(r.variables) + " exec \"$0\" \"$@\"",
                 builtProgram("xap-hub"), "-i", kInterface, "-d", "6"});
    if (r.status < 0) {
      ASSERT_TRUE(hub.waitFor(kIdentity)) << hub.output();
      EXPECT_EQ(hub.output().find("from the service manager"), std::string::npos);
      EXPECT_EQ(hub.wait(0), -1) << hub.output();
      continue;
    }
    EXPECT_EQ(hub.wait(5000), r.status) << hub.output();
    EXPECT_NE(hub.output().find("] Socket activation: cannot read LISTEN_FDS\n"),
              std::string::npos)
        << hub.output();
  }
}

// Only a socket bound to the wildcard or the broadcast address hears the
// LAN's broadcasts; one on any other address is refused.
TEST(HubActivation, SocketMustBeBoundWhereBroadcastsArrive) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  const std::string refused =
      "] Socket activation: the socket handed over is bound to ";
  const std::string hears =
      ":3639, where it hears no xAP broadcasts; bind it to 0.0.0.0:3639\n";
  struct Row {
    const char *bound;
    const char *wake;  // where a datagram wakes systemd-socket-activate
    int status;        // -1: the hub runs
  } rows[] = {
      {"0.0.0.0", "127.0.0.1", -1},
      {kBroadcast, kBroadcast, -1},
      {"127.0.0.1", "127.0.0.1", 1},
      {kHostA, kHostA, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.bound);
    Process hub(activated(
        {"--datagram", "-l", std::string(r.bound) + ":3639"},
        {"-i", kInterface, "-d", "6"}));
    ASSERT_TRUE(hub.waitFor("Listening on ")) << hub.output();
    const int wake = udpSocket(true);
    EXPECT_TRUE(sendTo(wake, "wake-up", r.wake, 3639));
    close(wake);
    if (r.status < 0) {
      ASSERT_TRUE(hub.waitFor(kIdentity, 10000)) << hub.output();
      EXPECT_NE(hub.output().find("Acquired broadcast socket, port 3639, "
                                  "from the service manager\n"),
                std::string::npos);
      // The LAN's broadcasts reach it.
      const int remote = net.remoteSocket();
      ASSERT_GE(remote, 0);
      EXPECT_TRUE(sendTo(remote, "xap-header\n{\nv=12\n}\n", kBroadcast, 3639));
      EXPECT_TRUE(hub.waitFor("Message from client 10.9.0.2:")) << hub.output();
      close(remote);
      EXPECT_EQ(hub.wait(0), -1) << hub.output();
      continue;
    }
    EXPECT_EQ(hub.wait(10000), r.status) << hub.output();
    const std::string &out = hub.output();
    const std::string line = "[crt][hub/notify.cpp:";
    const size_t at = out.find(refused + r.bound + hears);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.rfind(line, at), out.rfind('\n', at) + 1) << out;
    EXPECT_EQ(out.find("Source "), std::string::npos) << out;
  }
}

// "DEV:INO" of a file, as $JOURNAL_STREAM names the journal's stream.
std::string streamOf(const std::string &path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return "";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// With standard output on the journal's stream, every line of a log
// message carries its level as "<N>" for the journal; on any other
// stream, $JOURNAL_STREAM or not, the lines are as ever.
TEST(HubJournal, LevelPrefixesOnlyWhenStandardOutputIsTheJournal) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  TempDir dir;
  const char *labels[] = {"emg", "alr", "crt", "err", "wrn", "ntc", "inf", "dbg"};
  struct Row {
    const char *stream;  // whose stream JOURNAL_STREAM names
    bool prefixed;
  } rows[] = {{"out", true}, {"other", false}, {nullptr, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.stream == nullptr ? "no JOURNAL_STREAM" : r.stream);
    const std::string out = dir.file("out", "");
    const std::string other = dir.file("other", "");
    std::vector<std::string> argv{"env"};
    if (r.stream != nullptr)
      argv.push_back("JOURNAL_STREAM=" + streamOf(dir.path(r.stream)));
    // Appending keeps the file, so its device and inode stay those named.
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" \"$@\" >>" + out,
                             builtProgram("xap-hub"), "-i", kInterface, "-d", "7"});
    Process hub(argv);
    const int remote = net.remoteSocket();
    ASSERT_GE(remote, 0);
    std::string text;
    // A datagram's dump at dbg is a message of several lines.
    for (int i = 0; i < 50 && text.find("Message originated remotely") ==
                                  std::string::npos; ++i) {
      sendTo(remote, "xap-header\n{\nv=12\n}\n", kBroadcast, 3639);
      hub.drain(100);
      text = readFile(out);
    }
    close(remote);
    ASSERT_NE(text.find("Message originated remotely"), std::string::npos) << text;
    ASSERT_NE(text.find("Rx xAP packet\n"), std::string::npos) << text;
    std::istringstream lines(text);
    std::string line;
    int level = -1;  // of the message the line belongs to
    int logLines = 0;
    while (std::getline(lines, line)) {
      if (!r.prefixed) {
        EXPECT_NE(line.rfind('<', 0), 0u) << line;
        continue;
      }
      if (line.rfind('<', 0) != 0) {
        // The banner and the identity are not log lines.
        EXPECT_NE(line.rfind('[', 0), 0u) << line;
        level = -1;
        continue;
      }
      ASSERT_GE(line.size(), 3u) << line;
      const int n = line[1] - '0';
      ASSERT_TRUE(n >= 0 && n <= 7 && line[2] == '>') << line;
      if (line.compare(3, 1, "[") == 0 && line.compare(4, 3, labels[n]) == 0) {
        level = n;
        ++logLines;
      } else {
        EXPECT_EQ(n, level) << "a continuation line: " << line;
      }
    }
    if (r.prefixed) EXPECT_GT(logLines, 3) << text;
    else EXPECT_NE(text.find("\n[dbg]["), std::string::npos) << text;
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
