// BSC endpoints of a device through real sockets and the real hub, in a
// private two-host network: the test device (xap-bsc-device: a dimmer of
// 16 steps, a relay, a display and a thermometer) behind the hub on host
// A, a controller on the remote host that hears every broadcast.
#include "support/child.h"
#include "support/messages.h"
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "xap/xap.h"

using namespace xaptest;

namespace {

constexpr const char *kDevice = "acme.bsc.device";

struct Status {
  std::string name;   // the endpoint's
  std::string block;  // its block, name and braces included
};

// An endpoint's status message as the runtime writes it.
std::string statusText(const char *cls, const Status &status) {
  static const std::map<std::string, std::string> ids = {{"dimmer", "01"},
                                                         {"relay", "02"},
                                                         {"display", "03"},
                                                         {"temp", "04"},
                                                         {"window", "05"}};
  return std::string("xap-header\n{\nv=12\nhop=1\nuid=FF00B0") + ids.at(status.name) +
         "\nclass=" + cls + "\nsource=" + kDevice + ":" + status.name + "\n}\n" +
         status.block;
}

std::string output(const std::string &pairs) {
  return "output.state\n{\n" + pairs + "}\n";
}
std::string input(const std::string &pairs) { return "input.state\n{\n" + pairs + "}\n"; }
std::string block(int n, const std::string &pairs) {
  return "output.state." + std::to_string(n) + "\n{\n" + pairs + "}\n";
}

const std::vector<Status> kAtStart = {
    {"dimmer", output("State=OFF\nLevel=0/16\n")},
    {"relay", output("State=OFF\n")},
    {"display", output("State=OFF\nText=?\n")},
    {"temp", input("State=?\nText=?\nUnit=C\nKind=temperature\n")},
};

class BscNet : public ::testing::Test {
 protected:
  void SetUp() override {
    XAPTEST_NEED_NETWORK(net);
    // At level 6 the hub writes no copy of each datagram, which would
    // fill its pipe during a flood.
    hub = std::make_unique<Process>(
        std::vector<std::string>{builtProgram("xap-hub"), "-i", kInterface, "-d", "6"});
    ASSERT_TRUE(hub->waitFor("Message originated locally")) << hub->output();
    listener = net.remoteSocket();
    sender = net.remoteSocket();
    ASSERT_TRUE(listener >= 0 && sender >= 0 && bindTo(listener, "0.0.0.0", XAP_PORT));
    fifo = dir.path() + "/control";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    started = std::chrono::steady_clock::now();
    device = std::make_unique<Process>(std::vector<std::string>{
        builtProgram("xap-bsc-device"), "-i", kInterface, "-d", "6", fifo});
    ASSERT_TRUE(device->waitFor("ready\n")) << device->output();
    // Every endpoint announced, in the order of the IDs.
    for (const Status &s : kAtStart) EXPECT_EQ(next(), statusText("xAPBSC.info", s));
    ASSERT_TRUE(hub->waitFor("Connected port 3640")) << hub->output();
  }
  void TearDown() override {
    if (listener >= 0) close(listener);
    if (sender >= 0) close(sender);
  }

  // The next info or event that the device broadcast ("" when none came),
  // past heartbeats and the controller's own broadcasts (a flood of
  // them, at most).
  std::string next() {
    std::string got;
    for (int i = 0; i < 10; ++i)
      if (receiveHolding(listener, "\nclass=xAPBSC.", &got)) return got;
    return "";
  }

  void send(const std::string &cls, const std::string &target, const std::string &body,
            const std::string &source = "acme.remote.panel", bool v13 = false) {
    std::string text = messageText(cls, source, target, body);
    if (v13) text.replace(text.find("\nv=12\n"), 6, "\nv=13\n");
    ASSERT_TRUE(sendTo(sender, text, kBroadcast, XAP_PORT));
  }

  // Nothing more came: the answer to a query sent now is the next message.
  void expectNothingMore(const std::string &why) {
    send("xapbsc.query", std::string(kDevice) + ":relay", "request\n{\n}\n");
    const std::string got = next();
    EXPECT_NE(got.find("\nclass=xAPBSC.info\nsource=acme.bsc.device:relay\n"),
              std::string::npos)
        << why << ": " << got;
  }

  // A line to the device's program side, and its answer.
  void control(const std::string &line, const std::string &answer) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string text = line + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_TRUE(device->waitFor(answer + "\n")) << line << "\n" << device->output();
  }

  PrivateNetwork net;
  TempDir dir;
  std::string fifo;
  std::unique_ptr<Process> hub, device;
  int listener = -1, sender = -1;
  std::chrono::steady_clock::time_point started;
};

TEST_F(BscNet, QueriesByDeviceEndpointAndWildcardAreAnsweredPerEndpoint) {
  const std::vector<std::string> all = {"dimmer", "relay", "display", "temp"};
  struct Row {
    std::string target;
    std::vector<std::string> answered;
  } rows[] = {
      {kDevice, all},
      {"ACME.BSC.DEVICE", all},
      {"acme.bsc.device:relay", {"relay"}},
      {"acme.bsc.device:TEMP", {"temp"}},
      {"acme.bsc.device:>", all},
      {"acme.*.device", all},
      {">", all},
      {"acme.bsc.device:d*", {"dimmer", "display"}},
      {"acme.bsc.device:nothing", {}},
      {"acme.bsc.other", {}},
  };
  for (const Row &row : rows) {
    send("xapbsc.query", row.target, "request\n{\n}\n");
    for (const std::string &name : row.answered) {
      const auto start = std::find_if(kAtStart.begin(), kAtStart.end(),
                                      [&](const Status &s) { return s.name == name; });
      EXPECT_EQ(next(), statusText("xAPBSC.info", *start)) << row.target;
    }
    expectNothingMore(row.target);
  }
  // A query of another version, its block numbered and in upper case.
  send("XAPBSC.QUERY", "acme.bsc.device:relay", "REQUEST.1\n{\n}\n", "acme.remote.panel",
       true);
  EXPECT_EQ(next(), statusText("xAPBSC.info", kAtStart[1]));
  expectNothingMore("a query of v=13");
  // A query without a target, and a command's class, answer nothing.
  send("xapbsc.query", "", "request\n{\n}\n");
  send("xapbsc.info", kDevice, "request\n{\n}\n");
  expectNothingMore("no target");
}

TEST_F(BscNet, CommandsChangeWhatTheyAskForWithOneEventPerEndpointThatChanged) {
  struct Row {
    const char *what;
    std::string target;
    std::string body;
    std::vector<Status> events;  // in this order
    bool v13 = false;            // the header's v=13
  } rows[] = {
      {"ID=* reaches every output",
       kDevice,
       block(1, "ID=*\nState=on\n"),
       {{"dimmer", output("State=ON\nLevel=0/16\n")},
        {"relay", output("State=ON\n")},
        {"display", output("State=ON\nText=?\n")}}},
      {"one ID",
       kDevice,
       block(1, "ID=02\nState=off\n"),
       {{"relay", output("State=OFF\n")}}},
      {"two blocks",
       kDevice,
       block(1, "ID=01\nLevel=8\n") + block(2, "ID=03\nText=Hello World: a=b\n"),
       {{"dimmer", output("State=ON\nLevel=8/16\n")},
        {"display", output("State=ON\nText=Hello World: a=b\n")}}},
      {"toggle",
       kDevice,
       block(1, "ID=02\nState=toggle\n"),
       {{"relay", output("State=ON\n")}}},
      {"a percentage that is the level already",
       kDevice,
       block(1, "ID=01\nLevel=50%\n"),
       {}},
      {"a fraction, one hex digit",
       kDevice,
       block(1, "ID=1\nLevel=3/4\n"),
       {{"dimmer", output("State=ON\nLevel=12/16\n")}}},
      {"ID=* gives each output what it has of the block",
       kDevice,
       block(1, "ID=*\nLevel=4\n"),
       {{"dimmer", output("State=ON\nLevel=4/16\n")}}},
      {"ID=* with nothing the endpoint has",
       "acme.bsc.device:relay",
       block(1, "ID=*\nText=x\n"),
       {}},
      {"an endpoint's target with ID=*",
       "acme.bsc.device:dimmer",
       block(1, "ID=*\nState=off\nLevel=16\n"),
       {{"dimmer", output("State=OFF\nLevel=16/16\n")}}},
      {"a state it has", kDevice, block(1, "ID=02\nState=on\n"), {}},
      {"out of range", kDevice, block(1, "ID=01\nLevel=17\n"), {}},
      {"above 100%", kDevice, block(1, "ID=01\nLevel=101%\n"), {}},
      {"to an input", kDevice, block(1, "ID=04\nState=on\n"), {}},
      {"an ID the target does not reach",
       "acme.bsc.device:relay",
       block(1, "ID=01\nState=on\n"),
       {}},
      {"one block of two cannot be honoured",
       kDevice,
       block(1, "ID=02\nState=off\n") + block(2, "ID=01\nLevel=20\n"),
       {}},
      {"the device's callback refuses", kDevice, block(1, "ID=03\nText=no\n"), {}},
      {"a wildcard target, keys and values in any case",
       "acme.bsc.*",
       block(1, "id=02\nstate=OFF\n"),
       {{"relay", output("State=OFF\n")}}},
      {"another device", "acme.other.device", block(1, "ID=*\nState=on\n"), {}},
      // Every form of a command that the schema allows: an unnumbered
      // block, names in any case, keys it does not know, another version.
      {"an unnumbered block",
       kDevice,
       "output.state\n{\nID=02\nState=ON\n}\n",
       {{"relay", output("State=ON\n")}}},
      {"a block name in any case, a key it does not know",
       kDevice,
       "Output.State.1\n{\nid=02\nSTATE=off\nColour=red\n}\n",
       {{"relay", output("State=OFF\n")}}},
      {"an unnumbered block in upper case from v=13",
       kDevice,
       "OUTPUT.STATE\n{\nID=01\nState=On\n}\n",
       {{"dimmer", output("State=ON\nLevel=16/16\n")}},
       true},
      // Blocks that reach one endpoint make one change: each key as the
      // last block that gives it says, one callback, one event at most.
      {"two levels for one ID",
       kDevice,
       block(1, "ID=01\nLevel=30%\n") + block(2, "ID=01\nLevel=70%\n"),
       {{"dimmer", output("State=ON\nLevel=11/16\n")}}},
      {"on then off for one ID: off, as it is",
       kDevice,
       block(1, "ID=02\nState=ON\n") + block(2, "ID=02\nState=OFF\n"),
       {}},
      {"two unnumbered blocks of one name",
       kDevice,
       "output.state\n{\nID=02\nState=OFF\n}\noutput.state\n{\nID=02\nState=ON\n}\n",
       {{"relay", output("State=ON\n")}}},
      {"ID=* and one ID",
       kDevice,
       block(1, "ID=*\nState=OFF\n") + block(2, "ID=01\nState=ON\nLevel=1/2\n"),
       {{"dimmer", output("State=ON\nLevel=8/16\n")},
        {"relay", output("State=OFF\n")},
        {"display", output("State=OFF\nText=Hello World: a=b\n")}}},
      {"a toggle in two blocks flips once",
       kDevice,
       block(1, "ID=02\nState=toggle\n") + block(2, "ID=02\nState=TOGGLE\n"),
       {{"relay", output("State=ON\n")}}},
      {"a fraction of another range",
       kDevice,
       block(1, "ID=01\nLevel=200/255\n"),
       {{"dimmer", output("State=ON\nLevel=13/16\n")}}},
      // The display's callback sets a text itself and refuses the
      // command's: its own change is the one event.
      {"a callback that sets its endpoint itself",
       kDevice,
       block(1, "ID=03\nText=mine\n"),
       {{"display", output("State=OFF\nText=set by the device\n")}}},
  };
  for (const Row &row : rows) {
    send("xapbsc.cmd", row.target, row.body, "acme.remote.panel", row.v13);
    for (const Status &event : row.events)
      EXPECT_EQ(next(), statusText("xAPBSC.event", event)) << row.what;
    expectNothingMore(row.what);
  }
  // Each command that could not be honoured once, at wrn, saying why.
  device->drain(200);
  const std::string from = "[wrn][xap/bsc.cpp:";
  EXPECT_EQ(device->count("Refused a BSC command"), 5u) << device->output();
  for (const char *why :
       {"no endpoint it reaches has what the block sets",
        "the level '17' is above the endpoint's range for dimmer",
        "the level '101%' is above 100% for dimmer", "the endpoint is an input",
        "the level '20' is above the endpoint's range for dimmer"})
    EXPECT_EQ(device->count("Refused a BSC command from acme.remote.panel: " +
                            std::string(why) + "\n"),
              1u)
        << why << "\n"
        << device->output();
  EXPECT_EQ(device->count(from), 5u);
  // What the callback was asked: the level in the dimmer's steps; of two
  // blocks for one ID, once, what the later asks (30% would be 5 steps).
  EXPECT_EQ(device->count("took 01 state=-1 level=12 text=(none)\n"), 1u)
      << device->output();
  EXPECT_EQ(device->count("took 01 state=-1 level=11 text=(none)\n"), 1u)
      << device->output();
  EXPECT_EQ(device->count("level=5 "), 0u) << device->output();
}

TEST_F(BscNet, ValuesTheProgramSetsAreOneEventEachAndAnAddedEndpointIsAnnounced) {
  struct Row {
    std::string line, answer;
    std::vector<Status> events;
  } rows[] = {
      {"level 4 21.5",
       "set 04: 1",
       {{"temp", input("State=ON\nText=21.5\nUnit=C\nKind=temperature\n")}}},
      {"level 4 21.5", "set 04: 0", {}},
      {"level 4 -3.2504",
       "set 04: 1",
       {{"temp", input("State=ON\nText=-3.25\nUnit=C\nKind=temperature\n")}}},
      {"unknown 4",
       "set 04: 1",
       {{"temp", input("State=?\nText=?\nUnit=C\nKind=temperature\n")}}},
      {"unknown 4", "set 04: 0", {}},
      {"state 2 on", "set 02: 1", {{"relay", output("State=ON\n")}}},
      {"level 1 17", "set 01: -1", {}},
      {"level 1 7.6", "set 01: 1", {{"dimmer", output("State=OFF\nLevel=8/16\n")}}},
      {"state 4 on", "set 04: -1", {}},  // a thermometer has no state
      {"text 3 Hi there",
       "set 03: 1",
       {{"display", output("State=OFF\nText=Hi there\n")}}},
      {"unknown 3", "set 03: -1", {}},  // an output is always known
  };
  for (const Row &row : rows) {
    control(row.line, row.answer);
    for (const Status &event : row.events)
      EXPECT_EQ(next(), statusText("xAPBSC.event", event)) << row.line;
    expectNothingMore(row.line);
  }
  control("add 5 window", "set 05: 1");
  EXPECT_EQ(next(), statusText("xAPBSC.info", {"window", input("State=?\n")}));
  send("xapbsc.query", "acme.bsc.device:window", "request\n{\n}\n");
  EXPECT_EQ(next(), statusText("xAPBSC.info", {"window", input("State=?\n")}));
  // Taken IDs and names are refused.
  control("add 5 other", "set 05: 0");
  control("add 6 relay", "set 06: 0");
}

TEST_F(BscNet, EndpointsAreRefusedWithTheirReasonRemovedAndAnnouncedAtOnce) {
  // Each refusal's errno; before xapInit, ENODEV.
  EXPECT_EQ(device->count("before start: ENODEV\n"), 1u) << device->output();
  const struct {
    const char *line, *answer;
  } refusals[] = {
      {"declare 0 a 0 0 0", "declared 0: EINVAL"},
      {"declare 256 a 0 0 0", "declared 256: EINVAL"},
      {"declare 7 a:b 0 0 0", "declared 7: EINVAL"},
      {"declare 7 a 2 0 0", "declared 7: EINVAL"},  // a direction of none
      {"declare 7 a 0 3 0", "declared 7: EINVAL"},  // a type of none
      {"declare 7 a 0 1 1000001", "declared 7: EINVAL"},
      {"declare 2 other 0 0 0", "declared 2: EEXIST"},
      {"declare 7 RELAY 0 0 0", "declared 7: EEXIST"},
  };
  for (const auto &row : refusals) control(row.line, row.answer);
  // A null handle: -1 from each setter and call, the getters' none.
  control("nulls", "nulls: -1 -1 -1 -1 -1 -1 -1 -1 -1 0 (null) (null) 0 (null) (null)");
  expectNothingMore("refused declarations");

  // Announced at once: one info, none again at the end of the pass; an
  // announced endpoint's info again.
  control("addnow 5 window", "set 05: 1");
  EXPECT_EQ(next(), statusText("xAPBSC.info", {"window", input("State=?\n")}));
  expectNothingMore("announced at once");
  control("announce 2", "set 02: 0");
  EXPECT_EQ(next(), statusText("xAPBSC.info", kAtStart[1]));
  expectNothingMore("announced again");

  // Removed: no answer to a query or a command, and its ID and name free.
  control("remove 5", "set 05: 0");
  send("xapbsc.query", "acme.bsc.device:window", "request\n{\n}\n");
  send("xapbsc.cmd", kDevice, block(1, "ID=05\nState=on\n"));
  expectNothingMore("removed");
  control("add 5 window", "set 05: 1");
  EXPECT_EQ(next(), statusText("xAPBSC.info", {"window", input("State=?\n")}));

  // A callback that removes its own endpoint: no event, and no answer
  // from it after.
  send("xapbsc.cmd", kDevice, block(1, "ID=03\nText=remove\n"));
  send("xapbsc.query", "acme.bsc.device:display", "request\n{\n}\n");
  expectNothingMore("removed by its callback");
  device->drain(200);
  EXPECT_EQ(device->count("Refused"), 0u) << device->output();
  // Each refusal logged at err: the eight declarations, the one before start.
  EXPECT_EQ(device->count("[err]"), 9u) << device->output();
}

// A device UID that is not the device's own (00): an endpoint's UID
// would be the device's. The device is refused at start with a line.
TEST(BscStart, ADeviceUidThatDoesNotEndIn00IsRefused) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  TempDir dir;
  const std::string fifo = dir.path() + "/control";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ChildResult result = runProgram(
      {builtProgram("xap-bsc-device"), "-i", kInterface, "-d", "3", fifo, "FF123405"});
  EXPECT_EQ(result.exitCode, 1) << result.output;
  EXPECT_NE(result.output.find("BSC endpoint 1 not added: the device's UID FF123405 "
                               "does not end in 00, and each endpoint's UID ends in "
                               "its ID\n"),
            std::string::npos)
      << result.output;
}

// A device that owns port 3639 (no hub on its host) hears the LAN from its
// start: a command and a query that come before the end of its first pass,
// where its endpoints are announced, announce them at once and are
// answered.
TEST(BscStart, ACommandAndAQueryBeforeTheFirstInfosAreAnsweredAfterThem) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  TempDir dir;
  const std::string fifo = dir.path() + "/control";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int listener = net.remoteSocket();
  const int sender = net.remoteSocket();
  ASSERT_TRUE(listener >= 0 && sender >= 0 && bindTo(listener, "0.0.0.0", XAP_PORT));
  Process device({builtProgram("xap-bsc-device"), "-i", kInterface, "-d", "6", fifo});
  ASSERT_TRUE(device.waitFor("ready\n")) << device.output();
  // Sent as the loop starts: read in its first pass (a slower start makes
  // this an ordinary command after the infos, which passes as well).
  ASSERT_TRUE(sendTo(sender,
                     messageText("xapbsc.cmd", "acme.remote.panel", kDevice,
                                 block(1, "ID=02\nState=on\n")),
                     kBroadcast, XAP_PORT));
  ASSERT_TRUE(sendTo(sender,
                     messageText("xapbsc.query", "acme.remote.panel",
                                 std::string(kDevice) + ":temp", "request\n{\n}\n"),
                     kBroadcast, XAP_PORT));
  std::vector<std::string> got;
  for (size_t i = 0; i < kAtStart.size() + 2; ++i) {
    std::string message;
    for (int tries = 0; tries < 10 && message.empty(); ++tries)
      if (!receiveHolding(listener, "\nclass=xAPBSC.", &message)) message.clear();
    got.push_back(message);
  }
  std::vector<std::string> expected;
  for (const Status &s : kAtStart) expected.push_back(statusText("xAPBSC.info", s));
  expected.push_back(statusText("xAPBSC.event", {"relay", output("State=ON\n")}));
  expected.push_back(statusText("xAPBSC.info", kAtStart[3]));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(device.waitFor("took 02 state=1")) << device.output();
  close(listener);
  close(sender);
}

// Every endpoint's info again at the interval the device sets (five
// minutes unless it does), each round in the order of the IDs.
TEST_F(BscNet, InfosAreRepeatedAtTheirInterval) {
  control("infos 86401", "infos: -1");
  control("infos 1", "infos: 0");
  for (int round = 0; round < 2; ++round)
    for (const Status &s : kAtStart)
      EXPECT_EQ(next(), statusText("xAPBSC.info", s)) << "round " << round;
}

TEST_F(BscNet, HostileCommandsFromTheLanChangeNothingAndFloodNoLog) {
  const std::vector<std::string> hostile = {
      "ID=01\nLevel=nan\n",
      "ID=01\nLevel=NaN%\n",
      "ID=01\nLevel=nan/16\n",
      "ID=01\nLevel=1/nan\n",
      "ID=01\nLevel=inf\n",
      "ID=01\nLevel=-inf%\n",
      "ID=01\nLevel=1e400\n",
      "ID=01\nLevel=0x40\n",
      "ID=01\nLevel=5/-1\n",
      "ID=01\nLevel=3/0\n",
      "ID=01\nLevel=9223372036854775807/1\n",
      "ID=01\nLevel=8 \n",
      "ID=01\nLevel=-1\n",
      "ID=zz\nState=on\n",
      "ID=100\nState=on\n",
      "ID=0\nState=on\n",
      "State=on\n",
      "ID=*\nState=maybe\n",
      "ID=03\nLevel=5\n",
      "ID=01\nText=x\n",
      "ID=02\nText=x\n",
      "ID=*\n",
      "ID=*\nDisplayText=x\n",
  };
  constexpr int kRounds = 12;  // bounded: about 280 datagrams
  int sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A source that would write bytes of its own into the log, and an
    // empty block.
    send("xapbsc.cmd", kDevice, block(1, "ID=01\nLevel=17\n"), "acme.evil\xff\x80.x");
    send("xapbsc.cmd", kDevice, "output.state.1\n{\n}\n");
    sent += 2;
    for (const std::string &pairs : hostile) {
      send("xapbsc.cmd", kDevice, block(1, pairs));
      ++sent;
    }
    // Each round taken before the next, so that none is lost in a full
    // receive buffer.
    expectNothingMore("hostile commands");
  }
  // Nothing changed.
  send("xapbsc.query", kDevice, "request\n{\n}\n");
  for (const Status &s : kAtStart) EXPECT_EQ(next(), statusText("xAPBSC.info", s));
  device->drain(200);
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
      60;
  // At most a burst of 10 lines a minute, and one line for the rest, however
  // long this took.
  const size_t lines =
      device->count("Refused a BSC command") + device->count("more BSC commands");
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, static_cast<size_t>(11 * (minutes + 2))) << sent << " sent";
  EXPECT_EQ(device->count("took "), 0u) << device->output();
  EXPECT_EQ(device->output().find('\xff'), std::string::npos);
  EXPECT_EQ(
      device->count("Refused a BSC command from acme.evil\\xff\\x80.x: the level '17'"),
      1u)
      << device->output();
}

}  // namespace
