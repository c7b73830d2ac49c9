// Device applications as processes on real sockets, in a private two-host
// network: xap-listen and xap-send with and without a hub, and the
// example lamp. The runtime's start-up in child processes is in
// device_startup_test.cpp; the tools' command lines in tools_net_test.cpp.
#include "support/child.h"
#include "support/messages.h"
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "xap/xap.h"

using namespace xaptest;

namespace {

// ---------------------------------------------------------------------------
// Helpers

// The host name as the tools use it: up to its first dot.
std::string shortHostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  name[std::strcspn(name, ".")] = '\0';
  return name;
}

std::string heartbeat(const std::string &uid, const char *cls,
                      const std::string &source, int port, pid_t pid) {
  return heartbeatText({.uid = uid, .cls = cls, .source = source, .port = port,
                        .pid = "10.9.0.1:" + std::to_string(pid)});
}

// The output of a listener without its ready line (on standard error,
// which these processes share with standard output).
std::string withoutReadyLine(const std::string &output) {
  const std::string ready = "xap-listen: ready on port ";
  const size_t at = output.find(ready);
  if (at == std::string::npos) return output;
  return output.substr(0, at) + output.substr(output.find('\n', at) + 1);
}

// Waits until text has appeared n times in the output of process.
bool waitForCount(Process &process, const std::string &text, size_t n,
                  int timeoutMs = 5000) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (process.count(text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    process.waitFor("\x01never\x01", 50);
  }
  return true;
}

bool isSelect(long number) {
#ifdef SYS_select
  if (number == SYS_select) return true;
#endif
#ifdef SYS_pselect6
  if (number == SYS_pselect6) return true;
#endif
  return false;
}

// Waits (bounded) until the process sleeps in the event loop's select at
// two looks 100 ms apart, so that a signal sent now meets the wait and
// not a callback (a datagram that it sent itself comes back to it, say).
bool waitUntilWaiting(Process &process, int timeoutMs = 5000) {
  const std::string path = "/proc/" + std::to_string(process.pid()) + "/syscall";
  int looks = 0;
  for (int waited = 0; waited < timeoutMs && looks < 2; waited += 100) {
    long number = -1;
    std::ifstream(path) >> number;
    looks = isSelect(number) ? looks + 1 : 0;
    process.waitFor("\x01never\x01", 100);  // reads its output meanwhile
  }
  return looks >= 2;
}

// ---------------------------------------------------------------------------
// xap-listen and xap-send as processes

class DeviceNet : public ::testing::Test {
 protected:
  void SetUp() override { XAPTEST_NEED_NETWORK(net); }
  void TearDown() override {
    for (int fd : fds) close(fd);
  }

  // A socket of the remote host bound to the xAP port: it hears every
  // broadcast of host A.
  int remoteListener() {
    const int fd = net.remoteSocket();
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(bindTo(fd, "0.0.0.0", XAP_PORT));
    fds.push_back(fd);
    return fd;
  }

  int remoteSender() {
    const int fd = net.remoteSocket();
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    return fd;
  }

  void startHub() {
    hub = std::make_unique<Process>(std::vector<std::string>{
        builtProgram("xap-hub"), "-i", kInterface, "-d", "7"});
    ASSERT_TRUE(hub->waitFor("Detected our own heartbeat not forwarding"))
        << hub->output();
  }

  // xap-listen on host A with the given extra arguments.
  std::unique_ptr<Process> listen(std::vector<std::string> args) {
    args.insert(args.begin(), {builtProgram("xap-listen"), "-i", kInterface});
    return std::make_unique<Process>(args);
  }

  PrivateNetwork net;
  std::unique_ptr<Process> hub;
  std::vector<int> fds;
};

TEST_F(DeviceNet, WithoutHubItOwnsPort3639AndHeartbeatsIt) {
  const int remote = remoteListener();
  auto listener = listen({"-u", "FF00E201", "-a", "acme.listen.alone", "-d", "6"});
  std::string got;
  ASSERT_TRUE(receive(remote, &got, 5000)) << listener->output();
  EXPECT_EQ(got, heartbeat("FF00E201", "xap-hbeat.alive", "acme.listen.alone",
                           3639, listener->pid()));
  EXPECT_TRUE(listener->waitFor("Acquired broadcast socket, port 3639"));
  EXPECT_EQ(listener->count("Discovered port"), 0u);
}

TEST_F(DeviceNet, SignalWhileWaitingSendsOneStopHeartbeatAndExits0) {
  const int remote = remoteListener();
  for (const int sig : {SIGTERM, SIGINT}) {
    auto listener = listen({"-u", "FF00E202", "-a", "acme.listen.stop", "-d", "6"});
    std::string got;
    // The alive heartbeat shows that the loop runs and waits.
    ASSERT_TRUE(receiveHolding(remote, "xap-hbeat.alive", &got)) << sig;
    ASSERT_TRUE(waitUntilWaiting(*listener));
    ASSERT_EQ(listener->signal(sig), 0) << sig << "\n" << listener->output();
    const std::string stop = heartbeat("FF00E202", "xap-hbeat.stop",
                                       "acme.listen.stop", 3639, listener->pid());
    ASSERT_TRUE(receive(remote, &got, 3000)) << sig;
    EXPECT_EQ(got, stop) << sig;
    EXPECT_FALSE(receive(remote, &got, 300)) << sig << " then: " << got;
    EXPECT_EQ(listener->count("] send\n" + stop), 1u) << listener->output();
  }
}

TEST_F(DeviceNet, SignalDuringABusyCallbackEndsTheDeviceWithinASecond) {
  const int remote = remoteListener();
  for (const int sig : {SIGTERM, SIGINT}) {
    Process device({builtProgram("xap-test-device"), "-i", kInterface,
                    "--busy", "400"});
    ASSERT_TRUE(device.waitFor("ready\n")) << device.output();
    // The busy timer runs every second; the signal meets its callback.
    ASSERT_TRUE(device.waitFor("busy\n", 3000));
    device.signal(sig, false);
    EXPECT_EQ(device.wait(1000), 0) << sig << "\n" << device.output();
    EXPECT_TRUE(device.waitFor("returned\n", 0)) << device.output();
    std::string got;
    EXPECT_TRUE(receiveHolding(remote, "class=xap-hbeat.stop", &got)) << sig;
  }
}

TEST_F(DeviceNet, BehindHubItTakesPort3640AndHubDropsItOnStop) {
  startHub();
  auto listener = listen({"-d", "6"});
  ASSERT_TRUE(listener->waitFor("Discovered port 3640")) << listener->output();
  ASSERT_TRUE(hub->waitFor("Connected port 3640"));
  EXPECT_TRUE(listener->waitFor("\nport=3640\n")) << "announced in its heartbeat";
  ASSERT_TRUE(waitUntilWaiting(*listener));
  ASSERT_EQ(listener->signal(SIGTERM), 0) << listener->output();
  ASSERT_TRUE(hub->waitFor("Disconnecting port 3640 due xap-hbeat.stop"));
  hub->drain(300);
  EXPECT_EQ(hub->count("Disconnecting port 3640"), 1u);
  EXPECT_EQ(listener->count("class=xap-hbeat.stop"), 1u);
}

// Four listeners behind one hub, each with its own patterns, get the same
// messages from the remote host. The last message passes every pattern,
// so once it is printed everything before it has been handled.
TEST_F(DeviceNet, PatternsSelectTheMessagesRelayedByTheHub) {
  startHub();
  const std::string block = "xapbsc.event\n{\nstate=on\n}\n";
  const std::string m1 = messageText("xapbsc.event", "acme.lamp.kitchen", "", block);
  const std::string m2 =
      messageText("xapbsc.cmd", "other.remote.x", "acme.lamp.*", block);
  const std::string m3 =
      messageText("weather.report", "acme.station.roof", "acme.lamp.hall:1", block);
  const std::string m5 =
      messageText("xapbsc.info.extra", "acme.x:sub", "", block);  // passes none
  const std::string last =
      messageText("XAPBSC.Event", "ACME.lamp.kitchen", ">", block);
  struct Listener {
    std::vector<std::string> patterns;
    std::string printed;  // everything it prints, in order
  } rows[] = {
      {{"-c", "xapbsc.*"}, m1 + "\n" + m2 + "\n" + last + "\n"},
      {{"-s", "acme.>"}, m1 + "\n" + m3 + "\n" + last + "\n"},
      {{"-t", "acme.lamp.hall"}, m2 + "\n" + last + "\n"},
      {{"-c", "xapbsc.event", "-s", "acme.*.kitchen"}, m1 + "\n" + last + "\n"},
  };
  std::vector<std::unique_ptr<Process>> listeners;
  for (const Listener &r : rows) {
    listeners.push_back(listen(r.patterns));
    ASSERT_TRUE(waitForCount(*hub, "Connected port", listeners.size()));
  }
  const int remote = remoteSender();
  for (const std::string *m : {&m1, &m2, &m3, &m5, &last})
    ASSERT_TRUE(sendTo(remote, *m, kBroadcast, XAP_PORT));
  for (size_t i = 0; i < listeners.size(); ++i) {
    EXPECT_TRUE(listeners[i]->waitFor(last + "\n")) << i;
    listeners[i]->drain(100);
    EXPECT_EQ(withoutReadyLine(listeners[i]->output()), rows[i].printed)
        << rows[i].patterns[1];
  }
}

// xap-send from the remote host (no hub there) and from host A (behind the
// hub), with arguments, standard input and an INI file; xap-listen behind
// the hub prints each message exactly as completed by the sender.
TEST_F(DeviceNet, SendFromEitherHostReachesListenerBehindHub) {
  startHub();
  auto listener = listen({"-c", "xapbsc.cmd"});
  ASSERT_TRUE(hub->waitFor("Connected port 3640"));
  TempDir dir;
  const std::string ini =
      dir.file("send.ini", "[xap-send]\nuid=00c1\n[xap]\ninstance=kitchen\n");
  const std::string send = builtProgram("xap-send");
  const std::string shortMsg =
      "xap-header\n{\nv=99\nuid=FFFFFFFF\nsource=fake.source.x\n"
      "class=xapbsc.cmd\ntarget=acme.*.kitchen\n}\n"
      "output.state.1\n{\nid=*\nstate=toggle\n}\n";
  struct Row {
    bool remote;
    std::string command;  // for the shell, or the arguments joined
    std::vector<std::string> argv;  // run on host A when not remote
    std::string printed;
  } rows[] = {
      {true,
       shellCommand({send, "-i", "vb", "-u", "FF123400", "-s", "acme.send.remote",
                     "-c", "xapbsc.cmd", "-t", "acme.lamp.*", "-b",
                     "output.state.1", "state=on", "level=50%", "-b",
                     "output.state.2", "state=off"}),
       {},
       "xap-header\n{\nv=12\nhop=1\nuid=FF123400\nclass=xapbsc.cmd\n"
       "source=acme.send.remote\ntarget=acme.lamp.*\n}\n"
       "output.state.1\n{\nstate=on\nlevel=50%\n}\n"
       "output.state.2\n{\nstate=off\n}\n"},
      {true,
       "printf '%s' " + shellQuote(shortMsg) + " | " +
           shellCommand({send, "-i", "vb", "-u", "FF123401", "-s",
                         "acme.send.pipe", "--ignore-identity", "-"}),
       {},
       "xap-header\n{\nv=12\nhop=1\nuid=FF123401\nclass=xapbsc.cmd\n"
       "source=acme.send.pipe\ntarget=acme.*.kitchen\n}\n"
       "output.state.1\n{\nid=*\nstate=toggle\n}\n"},
      {false, "",
       {send, "-i", kInterface, "-u", "FF123402", "-s", "acme.send.local", "-c",
        "xapbsc.cmd", "-b", "empty"},
       "xap-header\n{\nv=12\nhop=1\nuid=FF123402\nclass=xapbsc.cmd\n"
       "source=acme.send.local\n}\nempty\n{\n}\n"},
      // Exactly the 1499 bytes that a message may have.
      {false, "",
       {send, "-i", kInterface, "-u", "FF123403", "-s", "a.b.c", "-c",
        "xapbsc.cmd", "-b", "b", "k=" + std::string(1421, 'v')},
       "xap-header\n{\nv=12\nhop=1\nuid=FF123403\nclass=xapbsc.cmd\n"
       "source=a.b.c\n}\nb\n{\nk=" +
           std::string(1421, 'v') + "\n}\n"},
      {false, "",
       {send, "-i", kInterface, "-f", ini, "-c", "xapbsc.cmd", "-b", "b", "k=v"},
       "xap-header\n{\nv=12\nhop=1\nuid=FF00c100\nclass=xapbsc.cmd\n"
       "source=xap.send.kitchen." +
           shortHostName() + "\n}\nb\n{\nk=v\n}\n"},
  };
  ASSERT_EQ(rows[3].printed.size(), XAP_DATA_LEN - 1u);
  std::string printed;
  for (const Row &r : rows) {
    if (r.remote) {
      EXPECT_EQ(net.remoteShell(r.command), 0) << r.command;
    } else {
      const ChildResult result = runProgram(r.argv);
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_EQ(result.output, "") << "quiet at the default log level";
    }
    printed += r.printed + "\n";
    EXPECT_TRUE(listener->waitFor(printed)) << r.printed;
  }
  listener->drain(100);
  EXPECT_EQ(withoutReadyLine(listener->output()), printed);
}

TEST_F(DeviceNet, LampAnswersCommandsSentToItWithEvents) {
  TempDir dir;
  const std::string ini =
      dir.file("lamp.ini", "[lamp]\nuid=0b07\n[xap]\ninstance=hall\n");
  const int remote = remoteListener();
  Process lamp({builtProgram("xap-example-lamp"), "-i", kInterface, ini});
  ASSERT_TRUE(lamp.waitFor("acme.lamp.hall.desk UID FF0b0700 ready\n"))
      << lamp.output();
  auto command = [](const std::string &target, const std::string &state) {
    return "xap-header\n{\nv=12\nhop=1\nuid=FF99AA00\nclass=xapbsc.cmd\n"
           "source=acme.remote.panel\ntarget=" +
           target + "\n}\noutput.state.1\n{\nid=*\nstate=" + state + "\n}\n";
  };
  // The light (ID 01, at full brightness) and the switch (ID 02).
  auto status = [](const char *cls, const char *state) {
    const std::string header = std::string("xap-header\n{\nv=12\nhop=1\nuid=FF0b07");
    return std::vector<std::string>{
        header + "01\nclass=" + cls + "\nsource=acme.lamp.hall.desk:light\n}\n"
                 "output.state\n{\nState=" + state + "\nLevel=100/100\n}\n",
        header + "02\nclass=" + cls + "\nsource=acme.lamp.hall.desk:switch\n}\n"
                 "output.state\n{\nState=" + state + "\n}\n"};
  };
  std::string got;
  for (const std::string &info : status("xAPBSC.info", "OFF")) {
    ASSERT_TRUE(receiveHolding(remote, "class=xAPBSC.info", &got)) << lamp.output();
    EXPECT_EQ(got, info);
  }
  struct Step {
    std::string command;
    const char *answer;  // the state of the next events
  } steps[] = {
      {command("acme.lamp.>", "toggle"), "ON"},
      // Not for this lamp ('*' is one level): were they taken, the next
      // events would say on.
      {command("acme.lamp.*", "on"), nullptr},
      {command("acme.other.hall.desk", "on"), nullptr},
      {command("ACME.LAMP.HALL.DESK", "toggle"), "OFF"},
      {command(">", "ON"), "ON"},
  };
  for (const Step &s : steps) {
    ASSERT_TRUE(sendTo(remote, s.command, kBroadcast, XAP_PORT));
    if (s.answer == nullptr) continue;
    for (const std::string &event : status("xAPBSC.event", s.answer)) {
      ASSERT_TRUE(receiveHolding(remote, "class=xAPBSC.event", &got)) << lamp.output();
      EXPECT_EQ(got, event);
    }
  }
  EXPECT_TRUE(lamp.waitFor("light: on at 100%\nswitch: on\n")) << lamp.output();
  // A command it refuses shows at its default level, and changes nothing.
  const std::string refused =
      "xap-header\n{\nv=12\nhop=1\nuid=FF99AA00\nclass=xapbsc.cmd\n"
      "source=acme.remote.panel\ntarget=acme.lamp.hall.desk:light\n}\n"
      "output.state.1\n{\nid=01\nlevel=150\n}\n";
  ASSERT_TRUE(sendTo(remote, refused, kBroadcast, XAP_PORT));
  EXPECT_TRUE(lamp.waitFor("the level '150' is above the endpoint's range for light\n"))
      << lamp.output();
  EXPECT_EQ(lamp.count("[wrn]"), 1u) << lamp.output();
  EXPECT_EQ(lamp.count("Refused a BSC command from acme.remote.panel: "), 1u)
      << lamp.output();
  EXPECT_EQ(lamp.count("light: "), 3u) << lamp.output();
  ASSERT_TRUE(waitUntilWaiting(lamp));
  EXPECT_EQ(lamp.signal(SIGTERM), 0) << lamp.output();
}

}  // namespace
