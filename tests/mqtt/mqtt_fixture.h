// A private network with a real broker, the hub and the bridge, for the
// bridge's tests: mosquitto on 127.0.0.1:1883 of host A from a config file
// made here, the hub and xap-mqtt on host A, and mosquitto_sub and
// mosquitto_pub as the MQTT side.
#pragma once

#include "support/child.h"
#include "support/netns.h"
#include "support/temp_dir.h"
#include "xap/xap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace xapmqtttest {

using namespace xaptest;

inline constexpr const char *kBroker = "/usr/sbin/mosquitto";
inline constexpr const char *kSub = "/usr/bin/mosquitto_sub";
inline constexpr const char *kPub = "/usr/bin/mosquitto_pub";
// The bridge id of every test: its topics start with xap/t/.
inline constexpr const char *kBase = "xap/t";
// The discovery configs of the test bridge's endpoints, without those of
// the bridge's own device (node t_bridge).
inline constexpr const char *kEndpointConfigs = "homeassistant/+/t/+/config";

// A message of class cls from source as a remote host sends it, with the
// body blocks given.
inline std::string xapMessage(const std::string &cls, const std::string &source,
                              const std::string &blocks) {
  return "xap-header\n{\nv=12\nhop=1\nuid=FF00AD00\nclass=" + cls + "\nsource=" + source +
         "\n}\n" + blocks;
}

// An alive heartbeat of source every interval seconds.
inline std::string aliveBeat(const std::string &source, int interval) {
  return "xap-hbeat\n{\nv=13\nhop=1\nuid=FF00AC00\nclass=xap-hbeat.alive\nsource=" +
         source + "\ninterval=" + std::to_string(interval) + "\n}\n";
}

// The "topic payload" lines of a subscriber's output under a prefix, by
// topic, each topic's in the order they came.
inline std::multimap<std::string, std::string> lines(const Process &sub,
                                                     const std::string &prefix) {
  std::multimap<std::string, std::string> found;
  std::istringstream in(sub.output());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t space = line.find(' ');
    found.emplace(line.substr(0, space),
                  space == std::string::npos ? "" : line.substr(space + 1));
  }
  return found;
}

// Waits (bounded) until the process sleeps in the event loop's select at
// two looks 100 ms apart, so that a signal sent now meets the wait and
// not a callback.
inline bool waitUntilWaiting(Process &process, int timeoutMs = 5000) {
  const std::string path = "/proc/" + std::to_string(process.pid()) + "/syscall";
  int looks = 0;
  for (int waited = 0; waited < timeoutMs && looks < 2; waited += 100) {
    long number = -1;
    std::ifstream(path) >> number;
    bool selecting = false;
#ifdef SYS_select
    selecting = selecting || number == SYS_select;
#endif
#ifdef SYS_pselect6
    selecting = selecting || number == SYS_pselect6;
#endif
    looks = selecting ? looks + 1 : 0;
    process.waitFor("\x01never\x01", 100);  // reads its output meanwhile
  }
  return looks >= 2;
}

// Ends a device application with SIGTERM, as a service manager does;
// its exit status.
inline int terminate(Process &process) {
  EXPECT_TRUE(waitUntilWaiting(process));
  return process.signal(SIGTERM);
}

class BridgeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    XAPTEST_NEED_NETWORK(net);
    ASSERT_FALSE(dir.path().empty());
  }

  std::string file(const std::string &name, const std::string &text) {
    return dir.file(name, text);
  }

  // The broker on 127.0.0.1:1883; user root, since the user namespace
  // cannot drop to another user. Persistent: what it retains is saved in
  // the test's directory when it stops and read again when it starts.
  void startBroker(bool persistent = false) {
    const std::string keep =
        persistent ? "persistence true\npersistence_location " + dir.path() + "/\n"
                   : "persistence false\n";
    const std::string conf = file("mosquitto.conf",
                                  "listener 1883 127.0.0.1\n"
                                  "allow_anonymous true\n" + keep +
                                  "max_queued_messages 0\n"
                                  "user root\n"
                                  "log_dest stderr\n");
    broker = std::make_unique<Process>(std::vector<std::string>{kBroker, "-c", conf});
    ASSERT_TRUE(broker->waitFor(" running", 10000)) << broker->output();
  }

  // At level 6 the hub writes no copy of each datagram: for floods,
  // whose log would otherwise fill its pipe between two reads.
  void startHub(const char *level = "7") {
    hub = std::make_unique<Process>(std::vector<std::string>{
        builtProgram("xap-hub"), "-i", kInterface, "-d", level});
    ASSERT_TRUE(hub->waitFor(std::string(level) == "7"
                                 ? "Detected our own heartbeat not forwarding"
                                 : "Message originated locally"))
        << hub->output();
  }

  // The bridge behind the hub, connected to the broker (or only started,
  // without connected).
  void startBridge(std::vector<std::string> extra = {}, bool connected = true) {
    std::vector<std::string> argv = {builtProgram("xap-mqtt"), "-i", kInterface,
                                     "-n", "t", "-d", "6"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    bridge = std::make_unique<Process>(argv);
    if (!connected) return;
    ASSERT_TRUE(bridge->waitFor("Connected to broker", 10000)) << bridge->output();
    if (hub != nullptr) {
      ASSERT_TRUE(hub->waitFor("Connected port 3640"));
    }
  }

  // The bridge's xAP source address, from its start-up line.
  std::string bridgeSource() const {
    const std::string &out = bridge->output();
    const size_t end = out.find(" UID ");
    const size_t start = out.rfind("] ", end);
    if (end == std::string::npos || start == std::string::npos) return "";
    return out.substr(start + 2, end - start - 2);
  }

  // mosquitto_sub printing "topic payload" lines; returns once subscribed.
  std::unique_ptr<Process> subscribe(const std::string &filter) {
    auto sub = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/stdbuf", "-oL", kSub, "-h", "127.0.0.1", "-t", filter, "-v", "-d"});
    EXPECT_TRUE(sub->waitFor("Subscribed (mid", 10000)) << sub->output();
    return sub;
  }

  int publish(const std::string &topic, const std::string &payload,
              bool retain = false) {
    std::vector<std::string> argv = {kPub, "-h", "127.0.0.1", "-t", topic, "-m", payload};
    if (retain) argv.push_back("-r");
    return runProgram(argv).exitCode;
  }

  // xap-send on the remote host, as acme.send.remote with UID FF00AA00.
  int sendFromRemote(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {builtProgram("xap-send"), "-i", "vb", "-u",
                                     "FF00AA00", "-s", "acme.send.remote"};
    argv.insert(argv.end(), args.begin(), args.end());
    return net.remoteShell(shellCommand(argv));
  }

  // Every message the broker retains under filter now, topic to payload.
  std::map<std::string, std::string> retained(const std::string &filter) {
    const ChildResult got = runProgram(
        {kSub, "-h", "127.0.0.1", "-t", filter, "-v", "--retained-only", "-W", "1"});
    std::map<std::string, std::string> found;
    std::istringstream in(got.output);
    std::string line;
    while (std::getline(in, line)) {
      const size_t space = line.find(' ');
      if (line.empty() || line.rfind("Timed out", 0) == 0) continue;
      found[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return found;
  }

  // Ends the bridge as a service manager does and starts it again.
  void restartBridge(std::vector<std::string> extra = {}) {
    ASSERT_EQ(terminate(*bridge), 0) << bridge->output();
    startBridge(std::move(extra));
  }

  // A line "topic payload" of a subscriber.
  static bool waitLine(Process &sub, const std::string &topic,
                       const std::string &payload, int timeoutMs = 10000) {
    return sub.waitFor("\n" + topic + " " + payload + "\n", timeoutMs);
  }

  PrivateNetwork net;
  TempDir dir;
  std::unique_ptr<Process> broker, hub, bridge;
};

}  // namespace xapmqtttest
