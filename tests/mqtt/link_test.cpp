// Link mode's settings and filters, on one site: the real broker, hub and
// bridge in the private network of the bridge's tests.
#include "mqtt_fixture.h"
#include "scripted_broker.h"
#include "xap/text.h"

#include <nlohmann/json.hpp>

using namespace xapmqtttest;

namespace {

TEST_F(BridgeNet, LinkSettingsAreCheckedBeforeStarting) {
  struct Row {
    std::vector<std::string> args;
    std::string ini;  // section [xap-mqtt]; empty: no file
    int status;
    std::string says;
  } rows[] = {
      {{"--link", "--max-hops", "0"}, "", 2, "maximum hop count"},
      {{"--link", "--max-hops", "two"}, "", 2, "maximum hop count"},
      {{"--link", "--link-class", "a b"}, "", 2, "the pattern 'a b'"},
      {{}, "link=maybe\n", 1, "Bad link 'maybe'"},
      {{}, "link=yes\nmax_hops=100\n", 1, "Bad max_hops 100"},
      {{}, "link=yes\nmqtt311=perhaps\n", 1, "Bad mqtt311 'perhaps'"},
  };
  for (const Row &row : rows) {
    std::vector<std::string> argv = {builtProgram("xap-mqtt"), "-i", kInterface};
    if (!row.ini.empty())
      argv.insert(argv.end(), {"-c", file("link.ini", "[xap-mqtt]\n" + row.ini)});
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const ChildResult result = runProgram(argv);
    EXPECT_EQ(result.exitCode, row.status) << shellCommand(argv) << result.output;
    EXPECT_NE(result.output.find(row.says), std::string::npos) << result.output;
  }
}

// Only what passes the patterns is published raw: the file's list of
// classes, and the command line's source pattern over the file's.
TEST_F(BridgeNet, LinkPublishesOnlyWhatPassesItsPatterns) {
  startBroker();
  startHub();
  const std::string ini = file("link.ini",
                               "[xap-mqtt]\nlink=yes\nmax_hops=2\n"
                               "link_class=test.one, test.two\nlink_source=acme.none.*\n");
  auto raw = subscribe(std::string(kBase) + "/raw");
  startBridge({"-c", ini, "--link-source", "acme.send.*"});
  EXPECT_TRUE(bridge->waitFor("Linking sites on xap/+/raw, at most 2 hops"));
  for (const char *cls : {"test.zero", "test.one", "test.two"})
    ASSERT_EQ(sendFromRemote({"-c", cls, "-b", "b", "k=v"}), 0);
  // A source of its own name that fails the pattern; a marker after it.
  ASSERT_EQ(sendFromRemote({"-s", "acme.other.remote", "-c", "test.one", "-b", "b", "k=v"}), 0);
  ASSERT_EQ(sendFromRemote({"-c", "test.two", "-b", "b", "k=end"}), 0);
  ASSERT_TRUE(raw->waitFor("k=end\n")) << raw->output();
  EXPECT_EQ(raw->count("\nclass=test.one\n"), 1u) << raw->output();
  EXPECT_EQ(raw->count("\nclass=test.two\n"), 2u) << raw->output();
  EXPECT_EQ(raw->count("test.zero"), 0u) << raw->output();
  EXPECT_EQ(raw->count("acme.other.remote"), 0u) << raw->output();
  EXPECT_EQ(raw->count("xap-hbeat"), 0u) << raw->output();
}

}  // namespace

namespace {

// With no room for messages (--queue 0), each datagram's raw bytes and
// its JSON are both dropped: BASE/dropped counts the datagram once, as
// the link counts it lost. With --no-json a datagram goes to the broker
// raw and as nothing else.
TEST_F(BridgeNet, DroppedCountsDatagramsAndNoJsonPublishesTheRawBytesAlone) {
  startBroker();
  startHub();
  startBridge({"--link", "--queue", "0"});
  ASSERT_TRUE(bridge->waitFor("Linked over MQTT 5")) << bridge->output();
  // What the bridge counts of its own start (its queries to the other
  // sites, which are no datagram it received; its heartbeat), once
  // published and settled.
  auto counts = [&] {
    std::map<std::string, std::string> got = retained(std::string(kBase) + "/#");
    const auto link =
        nlohmann::json::parse(got[std::string(kBase) + "/link"], nullptr, false);
    long dropped = 0;
    xap::parseWhole(got[std::string(kBase) + "/dropped"], &dropped);
    return std::make_pair(link.is_discarded() ? -1L : link.value("lost", -1L), dropped);
  };
  std::pair<long, long> before{-1, -1};
  for (int i = 0; i < 20; ++i) {
    const auto now = counts();
    if (now == before && now.first >= 0) break;
    before = now;
  }
  for (int n = 0; n < 3; ++n)
    ASSERT_EQ(sendFromRemote({"-c", "test.drop", "-b", "b", "k=v"}), 0);
  // Settled: the same twice, with the three at least (and whatever else
  // the hub relayed meanwhile, a heartbeat of xap-send's among them).
  std::pair<long, long> after, last{-1, -1};
  for (int i = 0; i < 20; ++i) {
    after = counts();
    if (after == last && after.first >= before.first + 3) break;
    last = after;
  }
  EXPECT_GE(after.first - before.first, 3) << bridge->output();
  EXPECT_EQ(after.second - before.second, after.first - before.first) << bridge->output();
  EXPECT_TRUE(bridge->waitFor(" datagrams while the broker was slow"))
      << bridge->output();

  bridge->signal(SIGTERM);
  auto json = subscribe(std::string(kBase) + "/src/acme.send.remote");
  auto raw = subscribe(std::string(kBase) + "/raw");
  startBridge({"--link", "--no-json"});
  ASSERT_EQ(sendFromRemote({"-c", "test.json", "-b", "b", "k=marker"}), 0);
  ASSERT_TRUE(raw->waitFor("k=marker\n")) << raw->output();
  json->drain(1000);
  EXPECT_EQ(json->output().find("test.json"), std::string::npos) << json->output();
}

// A datagram of another bridge reaches the network with its hop one
// higher and every other byte as it was.
TEST_F(BridgeNet, LinkBroadcastsWithTheHopOneHigherAndNothingElseChanged) {
  startBroker();
  startHub();
  startBridge({"--link", "--max-hops", "20"});
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  ASSERT_TRUE(bindTo(remote, "0.0.0.0", XAP_PORT));
  auto message = [](const std::string &hopLine, const std::string &tag) {
    return "xap-header\n{\nv=12\n" + hopLine + "\nuid=FF00CC00\nclass=test.hop\nsource=acme.hop." +
           tag + "\n}\nb\n{\nhop=keep\n}\n";
  };
  struct Row {
    std::string in, out;  // the hop lines; out empty: not broadcast
  } rows[] = {
      {"hop=9", "hop=10"},
      {"hop=1 ", "hop=2 "},
      {"HOP=3", "HOP=4"},
      {"hop=20", ""},  // 21 is above the limit
      {"hop=x", ""},
      {"", ""},  // no hop at all
  };
  // The bridge subscribes to the raw topics once it has read back what
  // the broker keeps, and the broker may take a publication before that
  // subscription: until one comes through, nothing is sure to.
  // Heartbeats and earlier ones may be ahead of it in the socket: any of
  // them that came through will do.
  bool through = false;
  for (int i = 0; i < 20 && !through; ++i) {
    const std::string ready = "ready" + std::to_string(i);
    ASSERT_EQ(publish("xap/other/raw", message("hop=1", ready)), 0);
    std::string datagram;
    for (int j = 0; j < 20 && !through && receive(remote, &datagram, 500); ++j)
      through = datagram.find("acme.hop.ready") != std::string::npos;
  }
  ASSERT_TRUE(through) << bridge->output();
  // Those that came late, after the one that came through.
  std::string late;
  for (int i = 0; i < 40 && receive(remote, &late, 300); ++i) {
  }
  int tag = 0;
  for (const Row &row : rows) {
    const std::string name = std::to_string(++tag);
    ASSERT_EQ(publish("xap/other/raw", message(row.in, name)), 0);
    // A marker after it: what comes before the marker is all it gave.
    ASSERT_EQ(publish("xap/other/raw", message("hop=1", "marker" + name)), 0);
    std::vector<std::string> got;
    std::string datagram;
    for (int i = 0; i < 20 && datagram.find("marker" + name) == std::string::npos; ++i)
      if (receive(remote, &datagram, 3000) && datagram.find("class=test.hop") != std::string::npos)
        got.push_back(datagram);
    ASSERT_FALSE(got.empty()) << row.in;
    EXPECT_EQ(got.back(), message("hop=2", "marker" + name));
    got.pop_back();
    if (row.out.empty()) {
      EXPECT_TRUE(got.empty()) << row.in << ": " << got.front();
    } else {
      ASSERT_EQ(got.size(), 1u) << row.in;
      EXPECT_EQ(got[0], message(row.out, name));
    }
  }
  close(remote);
}

// A linked bridge speaks MQTT 5, and 3.1.1 at once when the broker
// refuses it (a 3.1.1 broker answers return code 1, or closes the
// connection unanswered); --mqtt311 and mqtt311=yes never try 5. The
// plain bridge speaks 3.1.1. A broker that closes every connection
// unanswered is no reason to stay on 3.1.1: the attempt after the 3.1.1
// one is in 5 again.
TEST_F(BridgeNet, LinkSpeaksMqtt5AndFallsBackOnABrokerOfMqtt311) {
  using Unspoken = ScriptedBroker::Unspoken;
  const std::string ini = file("old.ini", "[xap-mqtt]\nmqtt311=yes\n");
  struct Row {
    std::vector<std::string> args;
    Unspoken broker;
    std::vector<int> levels;
    bool fellBack;
  } rows[] = {
      {{"--link"}, Unspoken::Refused, {5, 4}, true},
      {{"--link"}, Unspoken::Closed, {5, 4}, true},
      {{"--link", "--mqtt311"}, Unspoken::Refused, {4}, false},
      {{"--link", "-c", ini}, Unspoken::Closed, {4}, false},
      {{}, Unspoken::Refused, {4}, false},
      {{"--link"}, Unspoken::ClosedAll, {5, 4, 5}, false},
  };
  startHub();
  for (const Row &row : rows) {
    ScriptedBroker broker;
    broker.meet(row.broker);
    ASSERT_TRUE(broker.start());
    startBridge(row.args, row.broker != Unspoken::ClosedAll);
    if (row.broker == Unspoken::ClosedAll) {
      // The attempts a back-off apart (1 s, then 2 s).
      for (int waited = 0; waited < 100 && broker.levels().size() < row.levels.size();
           ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::vector<int> levels = broker.levels();
      ASSERT_GE(levels.size(), row.levels.size()) << bridge->output();
      EXPECT_EQ(std::vector<int>(levels.begin(), levels.begin() + 3), row.levels)
          << bridge->output();
    } else {
      if (!row.args.empty()) {
        EXPECT_TRUE(bridge->waitFor("Linked over MQTT 3.1.1\n")) << bridge->output();
      }
      EXPECT_EQ(broker.levels(), row.levels) << shellCommand(row.args);
      EXPECT_EQ(bridge->count("refused the connection"), 0u) << bridge->output();
    }
    EXPECT_EQ(bridge->count("The broker does not speak MQTT 5: MQTT 3.1.1 from now on"),
              row.fellBack ? 1u : 0u)
        << bridge->output();
    ASSERT_EQ(terminate(*bridge), 0) << bridge->output();
  }
}

}  // namespace
