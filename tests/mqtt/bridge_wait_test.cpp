// The bridge over time: a source that falls silent, also while the
// bridge was away; the broker stopped for 10 s, or hung, while xAP
// traffic goes on; retained commands across restarts.
#include "mqtt_fixture.h"

#include <sys/utsname.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using namespace xapmqtttest;

namespace {

TEST_F(BridgeNet, SourceSilentForTwoIntervalsGoesOffline) {
  startBroker();
  startHub();
  startBridge();
  const std::string status = std::string(kBase) + "/src/acme.quiet.one/status";
  auto sub = subscribe(status);
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  const std::string beat =
      "xap-hbeat\n{\nv=13\nhop=1\nuid=FF00AC00\nclass=xap-hbeat.alive\n"
      "source=acme.quiet.one\ninterval=1\n}\n";
  ASSERT_TRUE(sendTo(remote, beat, kBroadcast, XAP_PORT));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitLine(*sub, status, "online")) << sub->output();
  ASSERT_TRUE(waitLine(*sub, status, "offline", 10000)) << sub->output();
  // Not before two intervals have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  EXPECT_TRUE(bridge->waitFor("acme.quiet.one fell silent"));
  close(remote);
}

TEST_F(BridgeNet, DeviceStoppedWhileTheBridgeIsDownGoesOfflineAfterItsRestart) {
  startBroker();
  startHub();
  startBridge();
  const std::string src = std::string(kBase) + "/src/";
  auto sub = subscribe(src + "+/status");
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  ASSERT_TRUE(sendTo(remote, aliveBeat("acme.gone.one", 3), kBroadcast, XAP_PORT));
  ASSERT_TRUE(sendTo(remote, aliveBeat("acme.live.one", 3), kBroadcast, XAP_PORT));
  ASSERT_TRUE(waitLine(*sub, src + "acme.gone.one/status", "online")) << sub->output();
  ASSERT_TRUE(waitLine(*sub, src + "acme.live.one/status", "online")) << sub->output();

  // The bridge goes down before the gone one's two intervals have passed;
  // the broker keeps "online" for it.
  restartBridge();
  const auto restarted = std::chrono::steady_clock::now();
  // Two intervals and the 10 s of grace after the start, at most; the
  // live one beats meanwhile and stays online.
  bool offline = false;
  for (int i = 0; i < 25 && !offline; ++i) {
    ASSERT_TRUE(sendTo(remote, aliveBeat("acme.live.one", 3), kBroadcast, XAP_PORT));
    offline = waitLine(*sub, src + "acme.gone.one/status", "offline", 1000);
  }
  ASSERT_TRUE(offline) << sub->output();
  const auto took = std::chrono::steady_clock::now() - restarted;
  EXPECT_GE(took, std::chrono::seconds(6));
  EXPECT_LE(took, std::chrono::seconds(2 * 3 + 10 + 3));
  EXPECT_TRUE(bridge->waitFor("acme.gone.one fell silent")) << bridge->output();
  EXPECT_EQ(sub->count(src + "acme.live.one/status offline"), 0u) << sub->output();
  EXPECT_EQ(retained(src + "acme.live.one/status")[src + "acme.live.one/status"], "online");
  close(remote);
}

TEST_F(BridgeNet, RetainedCommandIsNotSentAfterABridgeOrBrokerRestart) {
  startBroker(true);
  startHub();
  startBridge();
  const std::string ini = file("lamp.ini", "[lamp]\nuid=0b07\n[xap]\ninstance=hall\n");
  Process lamp({builtProgram("xap-example-lamp"), "-i", kInterface, ini});
  ASSERT_TRUE(lamp.waitFor("acme.lamp.hall.desk UID FF0b0700 ready\n"));
  const std::string set = std::string(kBase) + "/src/acme.lamp.hall.desk/set";
  auto errors = subscribe(std::string(kBase) + "/error");
  const std::string report =
      std::string(kBase) + "/error " + R"({"topic":")" + set +
      R"(","error":"a retained command is not sent: publish commands without the retain flag"})";

  ASSERT_TRUE(bridge->waitFor("acme.lamp.hall.desk is online")) << bridge->output();
  // Delivered as it is published, the command is for now.
  ASSERT_EQ(publish(set, "on", true), 0);
  ASSERT_TRUE(lamp.waitFor("light: on at 100%\n")) << lamp.output();
  // A new subscription gets it again, flagged as retained: not sent.
  restartBridge();
  EXPECT_TRUE(errors->waitFor(report)) << errors->output();
  EXPECT_TRUE(bridge->waitFor("Not sending the retained command on " + set)) << bridge->output();
  // The broker saves what it retains and reads it again.
  broker->signal(SIGTERM);
  ASSERT_TRUE(bridge->waitFor("Broker connection lost", 10000)) << bridge->output();
  errors.reset();
  startBroker(true);
  errors = subscribe(std::string(kBase) + "/error");
  EXPECT_TRUE(errors->waitFor(report, 30000)) << errors->output() << bridge->output();
  // Cleared: no report; sent without the flag: the lamp obeys.
  ASSERT_EQ(publish(set, "", true), 0);
  ASSERT_EQ(publish(set, "toggle"), 0);
  EXPECT_TRUE(lamp.waitFor("light: off at 100%\n")) << lamp.output();
  EXPECT_EQ(lamp.count("light: on"), 1u) << lamp.output();
  errors->drain(300);
  EXPECT_EQ(errors->count(std::string(kBase) + "/error "), 1u) << errors->output();
  EXPECT_EQ(bridge->count("Not sending the retained command"), 1u) << "once per topic";
  EXPECT_EQ(terminate(lamp), 0);
}

TEST_F(BridgeNet, KeepAliveTimeOutIsLoggedAsSuch) {
  startBroker();
  const std::string ini = file("keepalive.ini", "[xap-mqtt]\nbroker=127.0.0.1\nkeepalive=5\n");
  startBridge({"-c", ini});
  kill(broker->pid(), SIGSTOP);
  // A ping after 5 s without traffic, unanswered for 5 s more.
  // The 60 s are a limit for a bridge that never notices, not a time.
  const bool timedOut = bridge->waitFor(
      "Broker connection lost (keep-alive time-out: the broker did not answer)", 60000);
  kill(broker->pid(), SIGCONT);
  EXPECT_TRUE(timedOut) << bridge->output();
  EXPECT_TRUE(bridge->waitFor("Connected to broker", 20000)) << bridge->output();
}

// SIGTERM with the broker hung: the bridge gives up on the acknowledgement
// of "offline" once, says so, and ends with status 0 (the acknowledgement
// and the broker's close share one bound of 1.5 s, a time that is measured,
// not asserted). The 30 s waited here are only a limit for a bridge that
// hangs.
TEST_F(BridgeNet, StopWithAHungBrokerEndsWithinOneBound) {
  startBroker();
  startBridge();
  ASSERT_TRUE(waitUntilWaiting(*bridge));
  kill(broker->pid(), SIGSTOP);
  const int status = bridge->signal(SIGTERM, false) == -1 ? bridge->wait(30000) : -2;
  kill(broker->pid(), SIGCONT);
  EXPECT_EQ(status, 0) << bridge->output();
  EXPECT_EQ(bridge->count("The broker did not acknowledge \"offline\" in 1.5 s"), 1u)
      << bridge->output();
}

// Sends count messages "n=1" ... from the remote host at rate a second,
// reading the output of the programs given meanwhile so that none of them
// blocks on a full pipe.
void stream(int remote, int count, int rate, std::initializer_list<Process *> readers) {
  const auto start = std::chrono::steady_clock::now();
  const std::string pad(900, 'p');
  for (int n = 1; n <= count; ++n) {
    const std::string text = xapMessage("test.seq", "acme.stream.remote",
                                        "seq\n{\nn=" + std::to_string(n) + "\npad=" + pad + "\n}\n");
    ASSERT_TRUE(sendTo(remote, text, kBroadcast, XAP_PORT));
    if (n % 50 == 0) {
      for (Process *p : readers) p->drain(0);
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / rate));
    }
  }
}

// The numbers n that a subscriber got, and how many came twice.
std::multiset<int> numbers(const Process &sub) {
  std::multiset<int> got;
  static const std::regex n("\"n\":\"([0-9]+)\"");
  const std::string &out = sub.output();
  for (auto it = std::sregex_iterator(out.begin(), out.end(), n); it != std::sregex_iterator(); ++it)
    got.insert(std::stoi((*it)[1]));
  return got;
}

// A stream of sent messages at rate a second from the remote host to a
// bridge whose broker hangs for hang seconds from the first second on:
// what the subscriber got, and the last count on BASE/dropped.
struct HungStream {
  std::multiset<int> got;
  unsigned long dropped = 0;
};

// Small socket buffers in this network, so that the hang shows within the
// bridge soon. These settings belong to the network namespace from Linux
// 4.15 on; before, they were the machine's, and are left alone.
void smallSocketBuffers() {
  utsname kernel{};
  int major = 0, minor = 0;
  ASSERT_EQ(uname(&kernel), 0);
  ASSERT_EQ(std::sscanf(kernel.release, "%d.%d", &major, &minor), 2);
  if (major > 4 || (major == 4 && minor >= 15))
    for (const char *sysctl : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"})
      std::ofstream(sysctl) << "4096 16384 65536\n";
}

class HungBroker : public BridgeNet {
 protected:
  HungStream streamWhileHung(int sent, int rate, int hang) {
    HungStream result;
    const std::string topic = std::string(kBase) + "/src/acme.stream.remote";
    auto sub = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/stdbuf", "-oL", kSub, "-h", "127.0.0.1", "-t", topic, "-t",
        std::string(kBase) + "/dropped", "-v", "-d"});
    EXPECT_TRUE(sub->waitFor("Subscribed (mid", 10000)) << sub->output();
    const int remote = net.remoteSocket();
    EXPECT_GE(remote, 0);
    std::thread hung([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      kill(broker->pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::seconds(hang));
      kill(broker->pid(), SIGCONT);
    });
    stream(remote, sent, rate, {hub.get(), bridge.get(), sub.get()});
    hung.join();
    close(remote);
    EXPECT_TRUE(bridge->waitFor("Dropped ", 15000)) << bridge->output();
    EXPECT_TRUE(sub->waitFor("\n" + std::string(kBase) + "/dropped ", 10000))
        << sub->output();
    sub->drain(1000);
    const std::string out = sub->output();
    const size_t at = out.rfind("\n" + std::string(kBase) + "/dropped ");
    if (at != std::string::npos)
      result.dropped = std::stoul(out.substr(at + std::strlen(kBase) + 10));
    result.got = numbers(*sub);
    return result;
  }
};

TEST_F(HungBroker, WhileTheConnectionHoldsLosesNothingUncounted) {
  smallSocketBuffers();
  startBroker();
  startHub("6");
  startBridge({"--queue", "200", "--no-discovery"});
  // 8 s of 500 messages a second; the broker hangs for 6 s of them.
  constexpr int kSent = 4000;
  const HungStream s = streamWhileHung(kSent, 500, 6);
  const std::set<int> distinct(s.got.begin(), s.got.end());
  EXPECT_EQ(s.got.size(), distinct.size()) << "no message twice";
  EXPECT_GT(s.dropped, 0u) << "the bound was reached";
  // Every message is delivered or counted; the bridge's own and the hub's
  // heartbeats may be among the dropped ones.
  EXPECT_GE(distinct.size() + s.dropped, static_cast<size_t>(kSent)) << bridge->output();
  EXPECT_LE(distinct.size() + s.dropped, static_cast<size_t>(kSent) + 2) << bridge->output();
  EXPECT_EQ(bridge->count("Broker connection lost"), 0u) << bridge->output();
  EXPECT_EQ(bridge->count("Broker slow and 200 messages unwritten: dropping messages"), 1u);
}

// Hung past the keep-alive: what was written to the broker and never
// proven read is counted with the rest (a message counted and delivered
// all the same may be).
TEST_F(HungBroker, UntilTheKeepAliveEndsTheConnectionLosesNothingUncounted) {
  smallSocketBuffers();
  startBroker();
  startHub("6");
  const std::string ini = file("keepalive.ini", "[xap-mqtt]\nbroker=127.0.0.1\nkeepalive=5\n");
  startBridge({"-c", ini, "--queue", "200", "--no-discovery"});
  // 16 s of 250 messages a second; the broker hangs for 13 s of them,
  // the keep-alive ends the connection after about 10.
  constexpr int kSent = 4000;
  const HungStream s = streamWhileHung(kSent, 250, 13);
  const std::set<int> distinct(s.got.begin(), s.got.end());
  EXPECT_EQ(s.got.size(), distinct.size()) << "no message twice";
  EXPECT_GE(distinct.size() + s.dropped, static_cast<size_t>(kSent)) << bridge->output();
  EXPECT_EQ(bridge->count("Broker connection lost (keep-alive time-out"), 1u)
      << bridge->output();
}

// Many endpoints changing while the broker hangs use up its room for
// retained topics: the states it could not take are counted, and once it
// has caught up the broker holds each endpoint's last state.
TEST_F(HungBroker, StatesNotTakenAreCountedAndPublishedAgain) {
  smallSocketBuffers();
  startBroker();
  startHub("6");
  // Room for 20 + 2 x 10 + 2 x 100 + 16 retained topics unwritten.
  startBridge({"--queue", "20", "--max-sources", "10", "--max-endpoints", "100",
               "--no-discovery"});
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  constexpr int kEndpoints = 100, kRounds = 8;
  auto endpoint = [](int e) { return "acme.board.remote:e" + std::to_string(e); };
  kill(broker->pid(), SIGSTOP);
  // Ten datagrams at a time, each ten read by the hub and the bridge
  // before the next: a burst of a hundred could outrun a receive buffer
  // on a loaded machine, and an endpoint whose last round was lost on the
  // way is no fault of the bridge.
  for (int round = 1; round <= kRounds; ++round) {
    for (int e = 0; e < kEndpoints; ++e) {
      ASSERT_TRUE(
          sendTo(remote,
                 xapMessage("xAPBSC.event", endpoint(e),
                            "input.state\n{\ntext=r" + std::to_string(round) + "\n}\n"),
                 kBroadcast, XAP_PORT));
      if (e % 10 == 9) {
        hub->drain(0);
        bridge->drain(10);
      }
    }
    bridge->drain(100);
  }
  close(remote);
  bridge->drain(1000);
  kill(broker->pid(), SIGCONT);
  ASSERT_TRUE(bridge->waitFor("Published the states of 100 endpoints again", 60000))
      << bridge->output();
  const std::string &out = bridge->output();
  const size_t line = out.find("endpoints again (");
  ASSERT_NE(line, std::string::npos);
  EXPECT_GT(std::stoul(out.substr(line + std::strlen("endpoints again ("))), 0u) << out;
  const std::string last = "{\"text\":\"r" + std::to_string(kRounds) + "\"}";
  std::map<std::string, std::string> states;
  for (int tries = 0; tries < 50; ++tries) {
    states = retained(std::string(kBase) + "/src/+/bsc");
    size_t right = 0;
    for (const auto &[topic, state] : states) right += state == last ? 1 : 0;
    if (right == kEndpoints) break;
    bridge->drain(200);
  }
  ASSERT_EQ(states.size(), static_cast<size_t>(kEndpoints)) << bridge->output();
  for (int e = 0; e < kEndpoints; ++e)
    EXPECT_EQ(states[std::string(kBase) + "/src/" + endpoint(e) + "/bsc"], last) << e;
  EXPECT_EQ(bridge->count("Broker connection lost"), 0u) << bridge->output();
}

TEST_F(BridgeNet, BrokerAwayFor10sQueuesCountsDropsAndReconnects) {
  startBroker();
  startHub();
  // No discovery, whose start-up query would be among the messages.
  startBridge({"--queue", "4", "--no-discovery"});
  const std::string topic = std::string(kBase) + "/src/acme.send.remote";
  {
    // n=0, and the marker after it that proves it read by the broker.
    const std::string sync = std::string(kBase) + "/sync ";
    auto sub = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/stdbuf", "-oL", kSub, "-h", "127.0.0.1", "-t", topic, "-t",
        std::string(kBase) + "/sync", "-v", "-d"});
    ASSERT_TRUE(sub->waitFor("Subscribed (mid", 10000)) << sub->output();
    ASSERT_EQ(sendFromRemote({"-c", "test.seq", "-b", "seq", "n=0"}), 0);
    ASSERT_TRUE(sub->waitFor("\"n\":\"0\"")) << sub->output();
    for (int i = 0; i < 50 && sub->output().find(sync, sub->output().find("\"n\":\"0\"")) ==
                                  std::string::npos; ++i)
      sub->drain(100);
    ASSERT_NE(sub->output().find(sync, sub->output().find("\"n\":\"0\"")), std::string::npos)
        << sub->output();
  }

  broker->signal(SIGTERM);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge->waitFor("Broker connection lost", 10000)) << bridge->output();
  constexpr int kSent = 10;
  for (int n = 1; n <= kSent; ++n)
    ASSERT_EQ(sendFromRemote({"-c", "test.seq", "-b", "seq", "n=" + std::to_string(n)}), 0);
  ASSERT_TRUE(bridge->waitFor("Broker away and 4 messages queued: dropping messages"))
      << bridge->output();
  // xAP goes on meanwhile: the bridge keeps taking datagrams.
  EXPECT_TRUE(bridge->waitFor("Cannot connect to broker", 10000)) << bridge->output();
  // The loss at err, the failed attempts of the same minute below it.
  EXPECT_TRUE(bridge->waitFor("[err][mqtt/connection.cpp")) << bridge->output();
  EXPECT_EQ(bridge->count("[err]"), 1u) << bridge->output();
  std::this_thread::sleep_until(stopped + std::chrono::seconds(10));

  startBroker();
  auto sub = subscribe(std::string(kBase) + "/#");
  ASSERT_TRUE(waitLine(*sub, std::string(kBase) + "/status", "online", 30000))
      << bridge->output();
  EXPECT_TRUE(waitLine(*sub, std::string(kBase) + "/dropped", "6")) << sub->output();
  EXPECT_TRUE(bridge->waitFor("Dropped 6 datagrams while the broker was away"));
  EXPECT_EQ(bridge->count("Connected to broker"), 2u);
  // The first four were queued and follow, in order; the rest are the
  // six dropped.
  for (int n = 1; n <= 4; ++n)
    EXPECT_TRUE(sub->waitFor("\"n\":\"" + std::to_string(n) + "\"")) << n;
  EXPECT_EQ(sub->count("\"seq\""), 4u) << sub->output();
  // The availability of the sources seen (the bridge's own heartbeat
  // among them) is published again: the new broker had none retained.
  const std::string own = bridgeSource();
  ASSERT_FALSE(own.empty()) << bridge->output();
  EXPECT_TRUE(waitLine(*sub, std::string(kBase) + "/src/" + own + "/status", "online"))
      << sub->output();

  ASSERT_EQ(sendFromRemote({"-c", "test.seq", "-b", "seq", "n=11"}), 0);
  EXPECT_TRUE(sub->waitFor("\"n\":\"11\"")) << sub->output();
}

}  // namespace
