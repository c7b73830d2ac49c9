// Sites joined over MQTT, with the real programs: three sites, each a
// network namespace with its hub, a linked bridge and a LAN to a device
// host, and the broker in a fourth namespace, all on a WAN (a Linux bridge
// in the test's own namespace). Site 1's hub host also runs the lamp; site
// 2's an unlinked bridge besides the linked one. Each device host holds a
// socket on port 3639 that sees everything on its LAN. The topology is
// made once for all the tests of a protocol; the last one moves site 3 to
// a broker of its own, joined to the first by mosquitto's bridge. Every
// test runs with the linked bridges on MQTT 5 (their default, where the
// broker leaves out a bridge's own datagrams) and again on MQTT 3.1.1
// (where it sends them back).
#include "mqtt_fixture.h"
#include "support/messages.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <poll.h>
#include <set>
#include <thread>

using namespace xapmqtttest;

namespace {

constexpr int kSites = 3;
constexpr const char *kBrokerAddress = "10.20.0.100";
constexpr const char *kLamp = "acme.lamp.s1.desk";

std::string siteLan(int site) { return "10.3" + std::to_string(site) + ".0"; }

bool isHeartbeat(const std::string &datagram) {
  return datagram.rfind("xap-hbeat\n", 0) == 0;
}

int hopOf(const std::string &datagram) {
  const size_t at = datagram.find("\nhop=");
  return at == std::string::npos ? 0 : std::atoi(datagram.c_str() + at + 5);
}

// The protocols of the linked bridges: their options, what each logs, and
// the names of their suites.
struct Mqtt5 {
  static std::vector<std::string> options() { return {}; }
  static constexpr const char *kLogged = "Linked over MQTT 5\n";
  static constexpr const char *kName = "Mqtt5";
};
struct Mqtt311 {
  static std::vector<std::string> options() { return {"--mqtt311"}; }
  static constexpr const char *kLogged = "Linked over MQTT 3.1.1\n";
  static constexpr const char *kName = "Mqtt311";
};

// The whole topology, made once per protocol.
struct World {
  std::vector<std::string> protocol;  // options of every linked bridge
  const char *logged = "";            // what each logs once linked
  PrivateNetwork net;
  TempDir dir;
  int brokerHost = -1;
  int siteHost[kSites + 1] = {};    // hub hosts, by site number
  int deviceHost[kSites + 1] = {};
  int watcher[kSites + 1] = {};     // port 3639 of each device host
  std::unique_ptr<Process> broker, lamp, plain;
  std::unique_ptr<Process> hub[kSites + 1], bridge[kSites + 1];
  std::string why;
  bool built = false;

  bool shell(const std::string &command, int host = -1) {
    const int status = host < 0 ? std::system(("(" + command + ") >/dev/null 2>&1").c_str())
                                : net.remoteShell(command, host);
    if (status != 0) why = "failed: " + command;
    return status == 0;
  }

  // A veth pair from the core's WAN bridge to host, with address there.
  bool wan(int host, const std::string &name, const std::string &address) {
    const std::string pid = std::to_string(net.remotePid(host));
    return shell("ip link add " + name + " type veth peer name wan0 netns " + pid +
                 " && ip link set " + name + " master wan && ip link set " + name + " up") &&
           shell("ip link set lo up && ip addr add " + address +
                     "/24 dev wan0 && ip link set wan0 up",
                 host);
  }

  bool build() {
    if (!net.ok()) {
      why = net.why();
      return false;
    }
    if (!shell("ip link add wan type bridge && ip addr add 10.20.0.254/24 dev wan && "
               "ip link set wan up"))
      return false;
    brokerHost = net.addBareHost();
    if (brokerHost < 0 || !wan(brokerHost, "wb", kBrokerAddress)) return false;
    for (int site = 1; site <= kSites; ++site) {
      siteHost[site] = net.addBareHost();
      deviceHost[site] = net.addBareHost();
      if (siteHost[site] < 0 || deviceHost[site] < 0) return false;
      const std::string lan = siteLan(site);
      if (!wan(siteHost[site], "ws" + std::to_string(site),
               "10.20.0." + std::to_string(site)) ||
          !shell("ip link add lan type veth peer name dlan netns " +
                     std::to_string(net.remotePid(deviceHost[site])) + " && ip addr add " +
                     lan + ".1/24 broadcast " + lan + ".255 dev lan && ip link set lan up",
                 siteHost[site]) ||
          !shell("ip link set lo up && ip addr add " + lan + ".2/24 broadcast " + lan +
                     ".255 dev dlan && ip link set dlan up",
                 deviceHost[site]))
        return false;
      watcher[site] = net.remoteSocket(deviceHost[site]);
      if (watcher[site] < 0 || !bindTo(watcher[site], "0.0.0.0", XAP_PORT)) {
        why = "watcher socket";
        return false;
      }
    }
    startBroker();
    for (int site = 1; site <= kSites; ++site) {
      hub[site] = net.startRemote(siteHost[site], {builtProgram("xap-hub"), "-i", "lan",
                                                   "-d", "6"});
      if (!hub[site]->waitFor("Source ")) {
        why = "hub " + std::to_string(site) + ": " + hub[site]->output();
        return false;
      }
    }
    const std::string lampIni = dir.file("lamp.ini", "[lamp]\nuid=0b01\n[xap]\ninstance=s1\n");
    lamp = net.startRemote(siteHost[1], {builtProgram("xap-example-lamp"), "-i", "lan", "-d", "7", lampIni});
    if (!lamp->waitFor(std::string(kLamp) + " UID FF0b0100 ready\n") ||
        !hub[1]->waitFor("Connected port 3640", 5000)) {
      why = "lamp: " + lamp->output() + hub[1]->output();
      return false;
    }
    for (int site = 1; site <= kSites; ++site)
      if (!startBridge(site)) return false;
    plain = net.startRemote(siteHost[2], {builtProgram("xap-mqtt"), "-i", "lan", "-n", "plain",
                                          "-b", kBrokerAddress, "--no-discovery", "-u",
                                          "FF00E2F0", "-d", "6"});
    if (!plain->waitFor("Connected to broker", 10000)) {
      why = "plain bridge: " + plain->output();
      return false;
    }
    // Every bridge subscribed: each one's counters are on the broker.
    for (int site = 1; site <= kSites; ++site)
      if (retained("xap/s" + std::to_string(site) + "/link").empty()) {
        why = "no counters of site " + std::to_string(site);
        return false;
      }
    return true;
  }

  void startBroker() {
    const std::string conf = dir.file("broker.conf", std::string("listener 1883 ") +
                                                         kBrokerAddress +
                                                         "\nallow_anonymous true\n"
                                                         "persistence false\nuser root\n");
    broker = net.startRemote(brokerHost, {kBroker, "-c", conf});
    if (!broker->waitFor(" running", 10000)) why = "broker: " + broker->output();
  }

  // Site N's linked bridge: bridge id sN, its identity and link=yes from
  // an INI file, the rest from the command line.
  bool startBridge(int site, std::vector<std::string> extra = {},
                   const std::string &brokerAddress = kBrokerAddress) {
    const std::string n = std::to_string(site);
    const std::string ini = dir.file("bridge" + n + ".ini", "[xap-mqtt]\nuid=00E" + n +
                                                                "\nlink=yes\n[xap]\ninstance=s" +
                                                                n + "\n");
    std::vector<std::string> argv = {builtProgram("xap-mqtt"), "-c", ini, "-i", "lan", "-n",
                                     "s" + n, "-b", brokerAddress, "--no-discovery", "-d", "6"};
    argv.insert(argv.end(), protocol.begin(), protocol.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (bridge[site] != nullptr) bridge[site]->signal(SIGTERM);
    hub[site]->drain(0);
    const size_t hubSeen = hub[site]->output().size();
    bridge[site] = net.startRemote(siteHost[site], argv);
    if (!bridge[site]->waitFor("Connected to broker", 10000) ||
        !bridge[site]->waitFor(logged, 1000)) {
      why = "bridge " + n + ": " + bridge[site]->output();
      return false;
    }
    // Ready once its hub relays to it.
    const std::string port = std::to_string(bridgePort(site));
    for (int i = 0; i < 50; ++i) {
      const std::string since = hub[site]->output().substr(hubSeen);
      if (since.find("Connected port " + port) != std::string::npos ||
          since.find("Heartbeat for port " + port) != std::string::npos)
        return true;
      hub[site]->waitFor("\x01never\x01", 100);
    }
    why = "bridge " + n + " not connected to its hub: " + hub[site]->output();
    return false;
  }

  // The loopback port of site N's linked bridge.
  int bridgePort(int site) const {
    const std::string &out = bridge[site]->output();
    const size_t at = out.find("Discovered port ");
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 16);
  }

  // The retained payload of a topic on the first broker; empty when none.
  std::string retained(const std::string &topic) {
    const ChildResult r =
        runProgram({kSub, "-h", kBrokerAddress, "-t", topic, "-C", "1", "-W", "5"});
    std::string text = r.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // A bridge's counters, once they satisfy done (bounded: 10 s).
  nlohmann::json counters(int site, const std::function<bool(const nlohmann::json &)> &done) {
    nlohmann::json value;
    for (int i = 0; i < 40; ++i) {
      value = nlohmann::json::parse(retained("xap/s" + std::to_string(site) + "/link"),
                                    nullptr, false);
      if (!value.is_discarded() && done(value)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return value;
  }

  // What the device hosts' sockets receive within ms, by site. The hubs'
  // and bridges' logs are read meanwhile, so that none of them waits for
  // room in its pipe.
  std::map<int, std::vector<std::string>> collect(int ms) {
    for (int site = 1; site <= kSites; ++site)
      for (Process *p : {hub[site].get(), bridge[site].get()})
        if (p != nullptr) p->drain(0);
    std::map<int, std::vector<std::string>> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pollfd fds[kSites];
    for (int site = 1; site <= kSites; ++site) fds[site - 1] = {watcher[site], POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || poll(fds, kSites, static_cast<int>(left)) <= 0) break;
      for (int site = 1; site <= kSites; ++site) {
        if ((fds[site - 1].revents & POLLIN) == 0) continue;
        char buffer[2048];
        const ssize_t n = recv(watcher[site], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got[site].emplace_back(buffer, static_cast<size_t>(n));
      }
    }
    return got;
  }

  // Collects until every site has a datagram holding text, or ms passed,
  // and then for settleMs more, for what would come twice.
  std::map<int, std::vector<std::string>> collectUntil(const std::string &text,
                                                       const std::set<int> &sites,
                                                       int ms = 5000, int settleMs = 1000) {
    std::map<int, std::vector<std::string>> all;
    for (int waited = 0; waited < ms; waited += 100) {
      for (auto &[site, datagrams] : collect(100))
        all[site].insert(all[site].end(), datagrams.begin(), datagrams.end());
      bool every = true;
      for (const int site : sites) {
        bool found = false;
        for (const std::string &d : all[site]) found = found || d.find(text) != std::string::npos;
        every = every && found;
      }
      if (every) break;
    }
    for (auto &[site, datagrams] : collect(settleMs))
      all[site].insert(all[site].end(), datagrams.begin(), datagrams.end());
    return all;
  }

  // Sends text from site's device host to its LAN.
  bool sendFromDevice(int site, const std::string &text) {
    return sendTo(watcher[site], text, (siteLan(site) + ".255").c_str(), XAP_PORT);
  }

  int xapSend(int site, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {builtProgram("xap-send"), "-i", "dlan", "-u", "FF00AA00",
                                     "-s", "acme.send.s" + std::to_string(site)};
    argv.insert(argv.end(), args.begin(), args.end());
    return net.remoteShell(shellCommand(argv), deviceHost[site]);
  }
};

World *world = nullptr;

// The datagrams of a list that hold text.
std::vector<std::string> holding(const std::vector<std::string> &datagrams,
                                 const std::string &text) {
  std::vector<std::string> found;
  for (const std::string &d : datagrams)
    if (d.find(text) != std::string::npos) found.push_back(d);
  return found;
}

// The lamp's "light: on" and "light: off" since its output was at from,
// as the words "on" and "off" in order.
std::vector<std::string> lampSwitched(Process &lamp, size_t from) {
  lamp.drain(0);
  std::vector<std::string> words;
  const std::string &out = lamp.output();
  for (size_t at = out.find("light: ", from); at != std::string::npos;
       at = out.find("light: ", at + 1))
    words.push_back(out.compare(at + 7, 3, "on ") == 0 ? "on" : "off");
  return words;
}

// Identical datagrams back to back, sent without a pause between them:
// commands from site 3 to site 1's lamp (the same one again, switching
// back and forth, toggles) and a device's identical events at site 2.
// Each site hears every one of them as often as it was sent, and the lamp
// carries out each command.
void expectRepeatsCrossEveryTime(World &w) {
  auto command = [](const std::string &state) {
    const std::string header =
        "xap-header\n{\nv=12\nhop=1\nuid=FF00AA00\n"
        "class=xapbsc.cmd\nsource=acme.send.s3\n";
    return header + "target=" + kLamp +
           ":light\n}\noutput.state.1\n{\nid=*\nstate=" + state + "\n}\n";
  };
  const std::string event =
      "xap-header\n{\nv=12\nhop=1\nuid=FF00EE01\nclass=xAPBSC.event\n"
      "source=acme.switch.s2:wall\n}\ninput.state\n{\nstate=on\n}\n";
  const std::string lampEvent =
      "class=xAPBSC.event\nsource=" + std::string(kLamp) + ":light";
  struct Row {
    const char *name;
    std::vector<std::string> states;  // commands from site 3; none: events from site 2
  } rows[] = {
      {"the same command", {"on", "on", "on"}},
      {"on and off", {"on", "off", "on", "off", "on"}},
      {"toggles", {"toggle", "toggle", "toggle"}},
      {"the same event", {}},
  };
  for (const Row &row : rows) {
    const bool commands = !row.states.empty();
    const int from = commands ? 3 : 2;
    const std::string sent = commands ? "class=xapbsc.cmd\nsource=acme.send.s3\n"
                                      : "source=acme.switch.s2:wall\n";
    const size_t times = commands ? row.states.size() : 3;
    w.lamp->drain(0);
    const size_t lampFrom = w.lamp->output().size();
    for (size_t i = 0; i < times; ++i)
      ASSERT_TRUE(w.sendFromDevice(from, commands ? command(row.states[i]) : event))
          << row.name;
    // Until every other site heard all of them (bounded), then a while
    // longer for what would come twice.
    std::map<int, std::vector<std::string>> got;
    auto heardAll = [&] {
      for (int site = 1; site <= kSites; ++site)
        if (site != from && holding(got[site], sent).size() < times) return false;
      return true;
    };
    for (int waited = 0; waited < 5000 && !heardAll(); waited += 100)
      for (auto &[site, datagrams] : w.collect(100))
        got[site].insert(got[site].end(), datagrams.begin(), datagrams.end());
    for (auto &[site, datagrams] : w.collect(1000))
      got[site].insert(got[site].end(), datagrams.begin(), datagrams.end());
    for (int site = 1; site <= kSites; ++site) {
      if (site == from) continue;
      const auto heard = holding(got[site], sent);
      EXPECT_EQ(heard.size(), times) << row.name << " at site " << site;
      for (const std::string &d : heard) EXPECT_EQ(hopOf(d), 2) << row.name << d;
    }
    if (!commands) continue;
    // The lamp did each command; its events crossed as often as it sent
    // them (one for each change).
    const std::vector<std::string> switched = lampSwitched(*w.lamp, lampFrom);
    ASSERT_EQ(switched.size(), times) << row.name << w.lamp->output().substr(lampFrom);
    for (size_t i = 0; i < times; ++i) {
      if (row.states[i] == "toggle") {
        if (i > 0) {
          EXPECT_NE(switched[i], switched[i - 1]) << row.name << " " << i;
        }
      } else {
        EXPECT_EQ(switched[i], row.states[i]) << row.name << " " << i;
      }
    }
    size_t changes = 0;  // after the first command, which may change nothing
    for (size_t i = 1; i < times; ++i) changes += switched[i] != switched[i - 1];
    const size_t events = holding(got[1], lampEvent).size();
    EXPECT_GE(events, changes) << row.name;
    EXPECT_LE(events, changes + 1) << row.name;
    for (const int site : {2, 3})
      EXPECT_EQ(holding(got[site], lampEvent).size(), events)
          << row.name << " at site " << site;
  }
}

template <typename Protocol>
class Sites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    world->protocol = Protocol::options();
    world->logged = Protocol::kLogged;
    world->built = world->build();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (!world->net.ok()) {
      XAPTEST_NEED_NETWORK(world->net);
    }
    ASSERT_TRUE(world->built) << world->why;
    world->collect(200);  // what earlier tests left
  }
  // The shared programs outlive the test: their last lines when it failed.
  void TearDown() override {
    if (!HasFailure()) return;
    std::vector<std::pair<std::string, Process *>> all = {{"broker", w.broker.get()},
                                                          {"lamp", w.lamp.get()},
                                                          {"plain", w.plain.get()}};
    for (int site = 1; site <= kSites; ++site) {
      all.emplace_back("hub " + std::to_string(site), w.hub[site].get());
      all.emplace_back("bridge " + std::to_string(site), w.bridge[site].get());
    }
    for (const auto &[name, process] : all) {
      if (process == nullptr) continue;
      process->drain(0);
      const std::string &out = process->output();
      std::fprintf(stderr, "--- %s, last lines ---\n%s--- end ---\n", name.c_str(),
                   out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
    }
  }
  World &w = *world;
};

using Protocols = ::testing::Types<Mqtt5, Mqtt311>;
// Suites Sites/Mqtt5 and Sites/Mqtt311, one ctest test each.
struct ProtocolName {
  template <typename Protocol>
  static std::string GetName(int) {
    return Protocol::kName;
  }
};
TYPED_TEST_SUITE(Sites, Protocols, ProtocolName);

}  // namespace

// A command from site 3 switches site 1's lamp once; its event reaches
// every site once, with hop 2 beyond site 1; then nothing circulates.
TYPED_TEST(Sites, CommandCrossesOnceEventReachesEverySiteOnceThenSilence) {
  World &w = *world;
  auto raw = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/stdbuf", "-oL", kSub, "-h", kBrokerAddress, "-t", "xap/+/raw", "-v", "-d"});
  ASSERT_TRUE(raw->waitFor("Subscribed (mid", 10000)) << raw->output();
  auto json = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/stdbuf", "-oL", kSub, "-h", kBrokerAddress, "-t",
      "xap/+/src/" + std::string(kLamp) + ":light", "-v", "-d"});
  ASSERT_TRUE(json->waitFor("Subscribed (mid", 10000)) << json->output();
  const size_t switched = w.lamp->count("light: on");
  ASSERT_EQ(w.xapSend(3, {"-c", "xapbsc.cmd", "-t", std::string(kLamp) + ":light", "-b",
                          "output.state.1", "id=*", "state=on"}),
            0);
  EXPECT_TRUE(w.lamp->waitFor("light: on at 100%\n", 5000)) << w.lamp->output();
  auto got = w.collectUntil("source=" + std::string(kLamp) + ":light\n", {1, 2, 3});
  for (int site = 1; site <= kSites; ++site) {
    const auto events = holding(got[site], "class=xAPBSC.event\nsource=" + std::string(kLamp) + ":light");
    ASSERT_EQ(events.size(), 1u) << "site " << site;
    EXPECT_EQ(hopOf(events[0]), site == 1 ? 1 : 2) << events[0];
    const auto commands = holding(got[site], "class=xapbsc.cmd\nsource=acme.send.s3");
    ASSERT_EQ(commands.size(), 1u) << "site " << site;
    EXPECT_EQ(hopOf(commands[0]), site == 3 ? 1 : 2) << commands[0];
  }

  // Ten seconds at every device host: heartbeats alone, none twice.
  const auto silence = w.collect(10000);
  for (const auto &[site, datagrams] : silence) {
    std::set<std::string> distinct;
    for (const std::string &d : datagrams) {
      EXPECT_TRUE(isHeartbeat(d)) << "site " << site << ":\n" << d;
      EXPECT_TRUE(distinct.insert(d).second) << "site " << site << " twice:\n" << d;
    }
  }
  w.lamp->drain(0);
  EXPECT_EQ(w.lamp->count("light: on"), switched + 1);
  // The unlinked bridge published nothing raw (and broadcast nothing of
  // it: site 2 got each crossed datagram once).
  raw->drain(200);
  EXPECT_NE(raw->output().find("xap/s3/raw"), std::string::npos) << raw->output();
  EXPECT_EQ(raw->output().find("xap/plain/raw"), std::string::npos) << raw->output();
  EXPECT_EQ(w.plain->count("Linking"), 0u);
  // The lamp is on the broker as JSON under its own site's bridge alone
  // (and under the unlinked bridge, which sees the crossed datagrams).
  json->drain(200);
  for (const char *base : {"xap/s1/", "xap/plain/"})
    EXPECT_NE(json->output().find(std::string(base) + "src/" + kLamp + ":light {"), std::string::npos)
        << base << json->output();
  for (const char *base : {"xap/s2/", "xap/s3/"})
    EXPECT_EQ(json->output().find(std::string(base) + "src/" + kLamp + ":light {"), std::string::npos)
        << base << json->output();
}

// A bridge that connects asks the other sites for their devices: its
// query reaches sites 1 and 2 (not its own), and site 1's lamp answers
// for both its endpoints at site 3 at once, without a command.
TYPED_TEST(Sites, AConnectingBridgeHearsTheOtherSitesDevicesAtOnce) {
  World &w = *world;
  ASSERT_TRUE(w.startBridge(3)) << w.why;
  const std::string light =
      "class=xAPBSC.info\nsource=" + std::string(kLamp) + ":light\n";
  const std::string wallSwitch =
      "class=xAPBSC.info\nsource=" + std::string(kLamp) + ":switch\n";
  auto got = w.collectUntil(wallSwitch, {3}, 5000, 500);
  for (const std::string &info : {light, wallSwitch}) {
    const auto answers = holding(got[3], info);
    ASSERT_EQ(answers.size(), 2u) << info;  // one for each query, > and >:>
    EXPECT_EQ(hopOf(answers[0]), 2) << answers[0];
  }
  const std::string query = "class=xAPBSC.query\nsource=xap.mqtt.s3";
  EXPECT_TRUE(holding(got[3], query).empty());
  for (const int site : {1, 2}) {
    const auto queries = holding(got[site], query);
    ASSERT_EQ(queries.size(), 2u) << "site " << site;
    EXPECT_EQ(hopOf(queries[0]), 2) << queries[0];
  }
}

// Identical datagrams in quick succession through one broker.
TYPED_TEST(Sites, RepeatsCrossEveryTimeThroughOneBroker) {
  expectRepeatsCrossEveryTime(*world);
}

// Heartbeats from site 1 that name ports of site 3's host: a port a plain
// socket holds there, and the linked bridge's own. Site 3's hub relays
// them and changes nothing for them.
TYPED_TEST(Sites, CrossedHeartbeatsNeverRegisterOrDropAClientOfAnotherSite) {
  World &w = *world;
  const int held = w.net.remoteSocket(w.siteHost[3]);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(bindTo(held, "127.0.0.1", 4100));
  const int own = w.bridgePort(3);
  ASSERT_GT(own, 0);
  const std::string beats[] = {
      heartbeatText({.source = "acme.far.s1", .port = 4100, .pid = "10.31.0.2:1"}),
      heartbeatText({.cls = "xap-hbeat.stop", .source = "acme.far.s1", .port = own,
                     .pid = "10.31.0.2:1"}),
  };
  w.hub[3]->drain(0);
  const size_t crossed = w.hub[3]->count("Heartbeat from beyond a bridge (hop 2)");
  // What earlier tests' restarts of the bridge left in the hub's log.
  const std::string disconnecting = "Disconnecting port " + std::to_string(own);
  const size_t disconnected = w.hub[3]->count(disconnecting);
  for (const std::string &beat : beats) {
    ASSERT_TRUE(w.sendFromDevice(1, beat));
    auto got = w.collectUntil("source=acme.far.s1\n", {3}, 5000, 300);
    ASSERT_EQ(holding(got[3], "source=acme.far.s1\n").size(), 1u) << beat;
    EXPECT_EQ(hopOf(holding(got[3], "source=acme.far.s1\n")[0]), 2);
  }
  std::string got;
  EXPECT_FALSE(receive(held, &got, 500)) << got;
  close(held);
  w.hub[3]->drain(100);
  EXPECT_EQ(w.hub[3]->count("Connected port 4100"), 0u);
  EXPECT_EQ(w.hub[3]->count(disconnecting), disconnected);
  EXPECT_GE(w.hub[3]->count("Heartbeat from beyond a bridge (hop 2)"), crossed + 2);
}

// What a bridge broadcasts, by hop and by who published it: sent from
// site 1's device host, or published straight on a raw topic as another
// bridge (or a second broker path) would.
TYPED_TEST(Sites, HopLimitDuplicatesAndOwnTopicGoNoFurther) {
  World &w = *world;
  auto message = [](int hop, const std::string &tag) {
    return "xap-header\n{\nv=12\nhop=" + std::to_string(hop) +
           "\nuid=FF00CC00\nclass=test.hops\nsource=acme.test." + tag + "\n}\nb\n{\nk=v\n}\n";
  };
  const nlohmann::json before = w.counters(2, [](const nlohmann::json &) { return true; });
  struct Row {
    std::string tag;
    int hop;
    std::vector<std::string> rawTopics;  // empty: sent from site 1's device host
    std::set<int> at;                    // sites that see it beyond its own
    int hopSeen;
    std::string stamp = "";  // before the datagram on the raw topics
    size_t times = 1;        // at each of those sites
  } rows[] = {
      {"three", 3, {}, {2, 3}, 4},
      {"four", 4, {}, {}, 0},  // at the limit: goes no further
      // One publication twice, as two broker paths bring it: once.
      {"twice", 1, {"xap/fake/raw", "xap/fake/raw"}, {1, 2, 3}, 2, "@99 1\n"},
      // The same bytes published twice, unstamped: two datagrams.
      {"again", 1, {"xap/fake/raw", "xap/fake/raw"}, {1, 2, 3}, 2, "", 2},
      {"own", 1, {"xap/s2/raw"}, {1, 3}, 2, "@99 2\n"},  // site 2 ignores its own id
  };
  for (const Row &row : rows) {
    const std::string text = message(row.hop, row.tag);
    if (row.rawTopics.empty()) {
      ASSERT_TRUE(w.sendFromDevice(1, text));
    } else {
      for (const std::string &topic : row.rawTopics)
        ASSERT_EQ(runProgram({kPub, "-h", kBrokerAddress, "-q", "1", "-t", topic, "-m",
                              row.stamp + text})
                      .exitCode,
                  0);
    }
    const std::string mark = "source=acme.test." + row.tag + "\n";
    auto got = w.collectUntil(mark, row.at, row.at.empty() ? 1000 : 5000, 500);
    for (int site = 1; site <= kSites; ++site) {
      if (site == 1 && row.rawTopics.empty()) continue;  // sent there
      const auto seen = holding(got[site], mark);
      ASSERT_EQ(seen.size(), row.at.count(site) * row.times)
          << row.tag << " at site " << site;
      if (!seen.empty()) {
        EXPECT_EQ(hopOf(seen[0]), row.hopSeen) << seen[0];
      }
    }
  }
  const nlohmann::json after = w.counters(2, [&](const nlohmann::json &c) {
    return c["hop_limit"] == before["hop_limit"].get<int>() + 1 &&
           c["duplicates"] == before["duplicates"].get<int>() + 1;
  });
  EXPECT_EQ(after["hop_limit"], before["hop_limit"].get<int>() + 1) << after;
  EXPECT_EQ(after["duplicates"], before["duplicates"].get<int>() + 1) << after;
}

// A stream from site 1 while site 2's bridge is restarted and then the
// broker, each datagram sent twice: no copy of a publication arrives
// anywhere (QoS 1 sends again what the broker had not acknowledged), each
// datagram arrives as often as it was sent, the stream goes on after each
// restart, and site 1's bridge accounts for every datagram of it.
TYPED_TEST(Sites, RestartsDuringAStreamBroadcastNothingTwice) {
  World &w = *world;
  // Site 1's bridge afresh, publishing the stream alone, with a short
  // queue for the outage.
  ASSERT_TRUE(w.startBridge(1, {"--link-class", "test.stream", "--queue", "5"})) << w.why;
  // The stream goes on for 50 pairs once site 1's bridge publishes
  // again after the broker's restart (bounded).
  int count = 350;
  size_t away = 0;                         // site 1's bridge's output before the restart
  std::map<int, std::map<int, int>> seen;  // site: n: times
  auto take = [&](int ms) {
    for (const auto &[site, datagrams] : w.collect(ms))
      for (const std::string &d : holding(datagrams, "class=test.stream\n")) {
        const size_t at = d.find("\nn=");
        if (at != std::string::npos) ++seen[site][std::atoi(d.c_str() + at + 3)];
      }
  };
  for (int n = 0; n < count; ++n) {
    const std::string datagram =
        "xap-header\n{\nv=12\nhop=1\nuid=FF00DD00\n"
        "class=test.stream\nsource=acme.stream.s1\n}\n"
        "b\n{\nn=" +
        std::to_string(n) + "\n}\n";
    ASSERT_TRUE(w.sendFromDevice(1, datagram));
    ASSERT_TRUE(w.sendFromDevice(1, datagram));
    take(20);  // about 40 a second
    if (n == 50) {
      ASSERT_TRUE(w.startBridge(2)) << w.why;
    } else if (n > 100 && count == 350) {
      w.bridge[1]->drain(0);
      if (w.bridge[1]->output().find("Connected to broker", away) != std::string::npos)
        count = std::max(200, n + 50);
    } else if (n == 100) {
      w.bridge[1]->drain(0);
      away = w.bridge[1]->output().size();
      w.broker->signal(SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      w.startBroker();
      ASSERT_TRUE(w.why.empty()) << w.why;
    }
  }
  take(3000);
  for (const int site : {2, 3}) {
    for (const auto &[n, times] : seen[site])
      EXPECT_LE(times, 2) << "site " << site << " n=" << n;
    // Both of each pair before the first restart, and after each: the
    // last pair before the broker's, and the last of all.
    for (int n = 0; n < 50; ++n)
      EXPECT_EQ(seen[site][n], 2) << "site " << site << " n=" << n;
    EXPECT_EQ(seen[site][99], 2) << "site " << site;
    EXPECT_EQ(seen[site][count - 1], 2) << "site " << site;
  }
  EXPECT_LT(count, 350) << "site 1's bridge never connected again";
  const nlohmann::json c = w.counters(1, [&](const nlohmann::json &v) {
    return v["published"].get<int>() + v["lost"].get<int>() == 2 * count;
  });
  EXPECT_EQ(c["published"].get<int>() + c["lost"].get<int>(), 2 * count) << c;
  EXPECT_GE(c["published"].get<size_t>(), seen[2].size()) << c;
  ASSERT_TRUE(w.startBridge(1)) << w.why;
}

// Site 3 on a broker of its own in its namespace, joined to the first by
// two of mosquitto's bridges, so that what sites 1 and 2 publish reaches
// it by two paths: the command and the event cross once, and repeats as
// often as they were sent.
TYPED_TEST(Sites, SiteOnItsOwnBrokerJoinedByTheBrokersBridge) {
  World &w = *world;
  const std::string first = std::string("address ") + kBrokerAddress + ":1883\n";
  const std::string conf =
      w.dir.file("broker3.conf",
                 "listener 1883 127.0.0.1\nallow_anonymous true\n"
                 "persistence false\nuser root\n"
                 "connection to-first\n" +
                     first +
                     "topic xap/# in 1\ntopic xap/s3/# out 1\n"
                     "connection again\n" +
                     first + "topic xap/s1/# in 1\ntopic xap/s2/# in 1\n");
  w.broker->drain(0);
  const size_t brokerSeen = w.broker->output().size();
  auto broker3 = w.net.startRemote(w.siteHost[3], {kBroker, "-c", conf});
  ASSERT_TRUE(broker3->waitFor(" running", 10000)) << broker3->output();
  for (int i = 0; i < 100; ++i) {
    if (w.broker->output().find(".again ", brokerSeen) != std::string::npos &&
        w.broker->output().find(".to-first ", brokerSeen) != std::string::npos)
      break;
    w.broker->drain(100);
  }
  ASSERT_NE(w.broker->output().find(".again ", brokerSeen), std::string::npos)
      << w.broker->output();
  ASSERT_TRUE(w.startBridge(3, {}, "127.0.0.1")) << w.why;
  // Joined once the first broker's retained counters reach the second.
  bool joined = false;
  for (int i = 0; i < 20 && !joined; ++i) {
    const std::string command = shellCommand({kSub, "-h", "127.0.0.1", "-t", "xap/s1/link",
                                              "-C", "1", "-W", "1"});
    joined = w.net.remoteShell(command, w.siteHost[3]) == 0;
  }
  ASSERT_TRUE(joined) << broker3->output();
  // A toggle changes the light whatever the tests before left it at, so
  // that it sends its event.
  w.lamp->drain(0);
  const size_t switched = w.lamp->count("light: ");
  ASSERT_EQ(w.xapSend(3, {"-c", "xapbsc.cmd", "-t", std::string(kLamp) + ":light", "-b",
                          "output.state.1", "id=*", "state=toggle"}),
            0);
  for (int i = 0; i < 50 && w.lamp->count("light: ") == switched; ++i) w.lamp->drain(100);
  auto got = w.collectUntil("source=" + std::string(kLamp) + ":light\n", {1, 2, 3}, 5000, 2000);
  for (int site = 1; site <= kSites; ++site) {
    const auto events = holding(got[site], "class=xAPBSC.event\nsource=" + std::string(kLamp) + ":light");
    ASSERT_EQ(events.size(), 1u) << "site " << site;
    EXPECT_EQ(hopOf(events[0]), site == 1 ? 1 : 2) << events[0];
  }
  w.lamp->drain(0);
  EXPECT_EQ(w.lamp->count("light: "), switched + 1) << w.lamp->output();
  expectRepeatsCrossEveryTime(w);
  ASSERT_TRUE(w.startBridge(3)) << w.why;
}
