// The bridge between a real broker and real xAP programs in a private
// network: messages to MQTT as exact JSON, commands to the lamp and its
// answer back, availability, refused input, and its settings.
#include "mqtt_fixture.h"
#include "xap/version.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <optional>
#include <regex>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace xapmqtttest;
using Json = nlohmann::json;

namespace {

// A file that cannot be opened gives an empty string, not an error. A check that some text is
// absent would then pass for the wrong reason, so pair it with a check that expected text is
// present.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The JSON header of a message from xap-send on the remote host.
std::string remoteHeader(const std::string &cls, const std::string &target = "") {
  // The result is compared as text, so the order of the keys counts: v, hop, uid, class, source,
  // then target. cls and target go in unescaped and must hold nothing that JSON would escape.
  std::string header = R"({"v":"12","hop":"1","uid":"FF00AA00","class":")" + cls +
                       R"(","source":"acme.send.remote")";
  // Without a target the key is left out altogether; an empty target would not match the line the
  // bridge publishes.
  if (!target.empty()) header += R"(,"target":")" + target + "\"";
  return header + "}";
}

// Each row sends one message from the remote host and waits for the whole MQTT line, so a change
// in key order, letter case, blanks or number quoting fails the test.
TEST_F(BridgeNet, MessagesFromTheRemoteHostArriveAsExactJson) {
  startBroker();
  startHub();
  startBridge();
  // The exact topic without a wildcard keeps the source's status topic, one level deeper, out of
  // this subscriber's output.
  auto sub = subscribe(std::string(kBase) + "/src/acme.send.remote");

  // 160 pairs: the parser keeps 150 elements, 5 of them the header's.
  std::vector<std::string> many = {"-c", "bulk.data", "-b", "bulk"};
  // The expected pairs of the oversized block, joined by commas in the order they are sent.
  std::string kept;
  for (int i = 1; i <= 160; ++i) {
    many.push_back("k" + std::to_string(i) + "=" + std::to_string(i));
    // 150 elements less the header's v, hop, uid, class and source leave 145, so k145 is the last
    // pair expected and k146 to k160 are missing from the JSON.
    if (i <= 145)
      kept += (i > 1 ? "," : "") + ("\"k" + std::to_string(i) + "\":\"" +
                                    std::to_string(i) + "\"");
  }
  // The first row repeats a block name and expects two entries, so neither block overwrites the
  // other. The second expects mixed case, a trailing blank and further '=' and ':' signs in a
  // value to survive, and a block without pairs to give an empty values object.
  struct Row {
    std::vector<std::string> args;
    std::string json;
  } rows[] = {
      {{"-c", "xapbsc.event", "-b", "input.state", "level=576", "-b",
        "input.state", "text=second"},
       R"({"header":)" + remoteHeader("xapbsc.event") +
           R"(,"blocks":[{"name":"input.state","values":{"level":"576"}},)"
           R"({"name":"input.state","values":{"text":"second"}}]})"},
      {{"-c", "xAPBSC.cmd", "-t", "acme.relays.board:rf.1", "-b", "output.state.1",
        "ID=*", "State=ON", "Text=Hello World: a=b c ", "-b", "request"},
       R"({"header":)" + remoteHeader("xAPBSC.cmd", "acme.relays.board:rf.1") +
           R"(,"blocks":[{"name":"output.state.1","values":{"ID":"*","State":"ON",)"
           R"("Text":"Hello World: a=b c "}},{"name":"request","values":{}}]})"},
      {many, R"({"header":)" + remoteHeader("bulk.data") +
                 R"(,"blocks":[{"name":"bulk","values":{)" + kept + "}}]}"},
  };
  for (const Row &row : rows) {
    ASSERT_EQ(sendFromRemote(row.args), 0);
    EXPECT_TRUE(waitLine(*sub, std::string(kBase) + "/src/acme.send.remote", row.json))
        << row.json << "\n" << sub->output();
  }
}

// Follows a command from MQTT through the bridge to the lamp program, and the lamp's event back to
// MQTT. The order of the two commands matters: the toggle later on gives "off" because the first
// command left the light on.
TEST_F(BridgeNet, CommandsReachTheLampAndItsEventComesBack) {
  startBroker();
  startHub();
  startBridge();
  // The settings show up in the lamp's identity: uid=0b07 becomes UID FF0b0700 and instance=hall
  // the third part of acme.lamp.hall.desk. The light endpoint's UID ends in 01 instead of 00.
  const std::string ini = file("lamp.ini", "[lamp]\nuid=0b07\n[xap]\ninstance=hall\n");
  Process lamp({builtProgram("xap-example-lamp"), "-i", kInterface, ini});
  // Nothing is published before the lamp says it is ready, since a command sent earlier could find
  // no one listening.
  ASSERT_TRUE(lamp.waitFor("acme.lamp.hall.desk UID FF0b0700 ready\n"));
  const std::string topic = std::string(kBase) + "/src/acme.lamp.hall.desk";
  // "/#" matches the device's own topic and the levels below it, such as status. The endpoint's
  // topic differs within the level itself (":light"), so it needs the second subscription.
  auto sub = subscribe(topic + "/#");
  auto subEvents = subscribe(topic + ":light");
  EXPECT_TRUE(waitLine(*sub, topic + "/status", "online")) << sub->output();

  // Builds the light's whole expected event for one state. The level is 100/100 for ON and OFF
  // alike, because switching the lamp off keeps its level.
  auto event = [](const char *state) {
    return std::string(R"({"header":{"v":"12","hop":"1","uid":"FF0b0701",)"
                       R"("class":"xAPBSC.event","source":"acme.lamp.hall.desk:light"},)"
                       R"("blocks":[{"name":"output.state","values":{"State":")") +
           state + R"(","Level":"100/100"}}]})";
  };
  // The device's topic reaches both of its endpoints.
  ASSERT_EQ(publish(topic + "/set", R"({"state":"on"})"), 0);
  EXPECT_TRUE(lamp.waitFor("light: on at 100%\n")) << lamp.output();
  EXPECT_TRUE(lamp.waitFor("switch: on\n")) << lamp.output();
  EXPECT_TRUE(waitLine(*subEvents, topic + ":light", event("ON"))) << subEvents->output();

  // The send topic takes the whole message.
  ASSERT_EQ(publish(std::string(kBase) + "/send",
                    R"({"header":{"class":"xapbsc.cmd","target":"acme.lamp.hall.*:light"},)"
                    R"("blocks":[{"name":"output.state.1","values":{"id":"*","state":"toggle"}}]})"),
            0);
  // The target's wildcard stands for the last part of the device's name, while ":light" still
  // picks one endpoint.
  EXPECT_TRUE(lamp.waitFor("light: off at 100%\n")) << lamp.output();
  EXPECT_TRUE(waitLine(*subEvents, topic + ":light", event("OFF")))
      << subEvents->output();
  // The one switch line comes from the first command; a second would mean that the toggle
  // addressed to the light had reached the switch too.
  EXPECT_EQ(lamp.count("switch: "), 1u) << lamp.output();
  EXPECT_EQ(bridge->count("Refused"), 0u) << bridge->output();
}

// Watches two kinds of status topic, the one of a source heard on xAP and the bridge's own. The
// bridge is killed last because the earlier steps need it to publish the listener's states.
TEST_F(BridgeNet, AvailabilityFollowsHeartbeatsAndTheBridgesLastWill) {
  startBroker();
  startHub();
  startBridge();
  auto sub = subscribe(std::string(kBase) + "/#");
  EXPECT_TRUE(waitLine(*sub, std::string(kBase) + "/status", "online"));

  const std::string status = std::string(kBase) + "/src/acme.listen.avail/status";
  auto listener = std::make_unique<Process>(std::vector<std::string>{
      builtProgram("xap-listen"), "-i", kInterface, "-u", "FF00E301", "-a",
      "acme.listen.avail"});
  EXPECT_TRUE(waitLine(*sub, status, "online")) << sub->output();
  // The hub has accepted the listener's port before the listener is stopped, so the stop happens
  // to a fully connected client.
  EXPECT_TRUE(hub->waitFor("Connected port 3641"));
  EXPECT_EQ(terminate(*listener), 0);
  EXPECT_TRUE(waitLine(*sub, status, "offline")) << sub->output();

  // A new subscriber gets the retained states.
  auto late = subscribe(std::string(kBase) + "/+/+/status");
  // "offline" was published before this subscriber existed, so only a retained message can bring
  // it. The pattern has two levels before status and so leaves out the bridge's own status topic.
  EXPECT_TRUE(waitLine(*late, status, "offline")) << late->output();

  // SIGKILL: the broker publishes the bridge's will.
  bridge->signal(SIGKILL);
  // A process killed by SIGKILL cannot publish anything itself, so this "offline" has to come from
  // the broker.
  EXPECT_TRUE(waitLine(*sub, std::string(kBase) + "/status", "offline"))
      << sub->output();
}

// SIGTERM while linked sites' datagrams come and go: "offline" once,
// acknowledged before a clean disconnect, so that the broker fires no
// will.
TEST_F(BridgeNet, StopPublishesOfflineOnceAndDisconnectsCleanly) {
  startBroker();
  startHub();
  startBridge({"--link"});
  auto sub = subscribe(std::string(kBase) + "/status");
  ASSERT_TRUE(waitLine(*sub, std::string(kBase) + "/status", "online")) << sub->output();
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  // Twenty new sources just before the signal give the bridge datagrams to handle and states to
  // publish while it stops. Their interval of 60 is far longer than the test, so none of them goes
  // silent meanwhile.
  for (int n = 0; n < 20; ++n)
    ASSERT_TRUE(sendTo(remote, aliveBeat("acme.stop.s" + std::to_string(n), 60),
                       kBroadcast, XAP_PORT));
  EXPECT_EQ(bridge->signal(SIGTERM), 0) << bridge->output();
  close(remote);
  EXPECT_TRUE(waitLine(*sub, std::string(kBase) + "/status", "offline")) << sub->output();
  EXPECT_TRUE(broker->waitFor("Client xap-mqtt-t disconnected.\n")) << broker->output();
  // A second "offline", such as one from the will, would arrive after the first. Reading on for a
  // second gives it time to show up before the count.
  sub->drain(1000);
  EXPECT_EQ(sub->count(std::string(kBase) + "/status offline"), 1u) << sub->output();
  EXPECT_EQ(broker->count("xap-mqtt-t disconnected due to"), 0u) << broker->output();
  EXPECT_EQ(bridge->count("did not acknowledge"), 0u) << bridge->output();
}

// Runs in three stages that build on each other: one refused message at a time with its report,
// then a burst that goes over the report limit, then a good command that must be the first real
// message on the xAP side.
TEST_F(BridgeNet, BadInputFromMqttIsRefusedAndReported) {
  startBroker();
  startHub();
  startBridge();
  auto errors = subscribe(std::string(kBase) + "/error");
  // The remote host hears every broadcast of host A.
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  // Bound before any bad input is sent, so a message that the bridge wrongly let through would
  // already wait in this socket ahead of the good command read at the end.
  ASSERT_TRUE(bindTo(remote, "0.0.0.0", XAP_PORT));

  const std::string send = std::string(kBase) + "/send";
  const std::string set = std::string(kBase) + "/src/acme.lamp.x/set";
  // The header is valid, so a refusal of such a message is due to its blocks alone.
  auto message = [](const std::string &blocks) {
    return R"({"header":{"class":"test.bad"},"blocks":[)" + blocks + "]}";
  };
  // 146 pairs and the header's 5 elements make 151, one more than the 150 that a message can hold.
  std::string many;
  for (int i = 0; i < 146; ++i)
    many += (i > 0 ? "," : "") + ("\"k" + std::to_string(i) + "\":\"v\"");
  // Matching only the start of an error leaves exact sizes open: "payload of 9" fits any size of
  // nine thousand and some bytes, "the message would be 1" any of one thousand and some. The
  // 9000-byte value meets the payload limit, the 1500-byte one passes it and meets the message
  // limit.
  struct Row {
    std::string topic;
    std::string payload;
    std::string error;  // the start of the reported error
  } rows[] = {
      {send, "{not json", "invalid JSON"},
      {send, std::string(200, '[') + std::string(200, ']'), "JSON nests deeper than 4"},
      {send, "[1]", "a JSON object is expected"},
      {send, message(R"({"name":"b","values":{"k":")" + std::string(9000, 'x') + "\"}}"),
       "payload of 9"},
      {send, message(R"({"name":"b","values":{"k":")" + std::string(1500, 'x') + "\"}}"),
       "the message would be 1"},
      {send, message(R"({"name":"b","values":{)" + many + "}}"),
       "the message would have 151 elements"},
      {send, message(R"({"name":"b","values":{"k":"one\ntwo"}})"),
       "the value of 'k' 'one\\ntwo' holds a line break"},
      {send, message(R"({"name":"b{","values":{}})"), "the block name 'b{' holds a brace"},
      {send, message(R"({"name":"b","values":{"k}":"v"}})"), "key 'k}' holds a brace"},
      {send, message(R"({"name":"b","values":{"k":""}})"), "the value of 'k' '' is empty"},
      {send, message(R"({"name":"b","values":{"k":null}})"), "the value of block key 'k' is not"},
      {send, message(R"({"name":"xap-header","values":{}})"), "the block name 'xap-header' is the header's"},
      {send, R"({"header":{"target":"acme.lamp.x"}})", "missing class in the header"},
      {send, R"({"blocks":[]})", "missing class: no header object"},
      {set, "{}", "an empty command"},
      {set, R"({"state":" on"})", "the value of 'state' ' on' does not start"},
      {set, R"({"state":"maybe"})", "the state 'maybe' is not on, off or toggle"},
      {set, R"({"STATE":"?"})", "the state '?' is not on, off or toggle"},
      {std::string(kBase) + "/src/acme%2/set", R"({"state":"on"})",
       "the topic level 'acme%2' is not an escaped address"},
      // Levels as BSC writes them, and nothing else.
      {set, R"({"level":1e308})", "the level '1e+308' is not N, N% or N/M"},
      {set, R"({"level":-5})", "the level '-5' is below 0"},
      {set, R"({"level":"101%"})", "the level '101%' is above 100%"},
      {set, R"({"level":"5/3"})", "the level '5/3' is above its range"},
      {set, R"({"level":"3/0"})", "the level '3/0' has a range of 0"},
      {set, R"({"level":"NaN"})", "the level 'NaN' is not N, N% or N/M"},
      {set, R"({"state":"on","level":"50% "})", "the level '50% ' is not N, N% or N/M"},
      // Text meant to start a log line of its own.
      {send, message(R"({"name":"b","values":{"k":"x\n[err] forged"}})"),
       "the value of 'k' 'x\\n[err] forged' holds a line break"},
  };
  // Paced below the report limit of 10 a second.
  for (const Row &row : rows) {
    ASSERT_EQ(publish(row.topic, row.payload), 0);
    // The literal already ends in the quote that opens the topic, so substr(1) drops the one that
    // dump() puts in front. row.error is appended as it stands and must be written the way it
    // looks inside JSON, a line break as backslash and n.
    const std::string report = std::string(kBase) + R"(/error {"topic":")" +
                               Json(row.topic).dump().substr(1) + R"(,"error":")" + row.error;
    EXPECT_TRUE(errors->waitFor(report)) << report << "\n" << errors->output();
    // 150 ms between rows gives at most 7 messages in a second. A faster pace would have some
    // refusals suppressed, and the count of err lines below would no longer equal the number of
    // rows.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // The reports above came through the broker, while the err lines come through the bridge's own
  // output, which may not have been read as far yet.
  EXPECT_TRUE(bridge->waitFor("the level '50% ' is not N, N% or N/M"));
  bridge->drain(200);
  // One err line for each row: none suppressed, and none printed twice.
  EXPECT_EQ(bridge->count("[err][mqtt/"), std::size(rows)) << bridge->output();
  // Exactly one such line exists so far, from the first row; the count after the burst subtracts
  // it.
  EXPECT_EQ(bridge->count("Refused the message on " + send + ": invalid JSON\n"), 1u);
  // A line break printed raw would put "[err] forged" at the start of a line. The next check finds
  // the same text within its line, the break shown as backslash and n.
  EXPECT_EQ(bridge->count("\n[err] forged"), 0u) << bridge->output();
  EXPECT_EQ(bridge->count("'x\\n[err] forged' holds a line break"), 1u) << bridge->output();

  // A burst of 60: ten err lines and reports a second, then one line
  // with the count of the rest.
  std::string burst;
  for (int i = 0; i < 60; ++i) burst += "{bad\n";
  // One publisher with -l sends each line of its input as a message of its own, so all 60 go
  // through a single connection in quick succession. The text holds no quote or percent sign,
  // which the shell or printf would interpret.
  ASSERT_EQ(runProgram({"/bin/sh", "-c",
                        "printf '" + burst + "' | " + kPub +
                            " -h 127.0.0.1 -t " + send + " -l"})
                .exitCode,
            0);
  ASSERT_TRUE(bridge->waitFor("more refused messages\n", 5000)) << bridge->output();
  const std::string out = bridge->output();
  const size_t from = out.find("Refused the message on " + send + ": invalid JSON\n");
  // Less one for the first row's line, which has the same text but was logged before the burst.
  size_t shown = bridge->count("Refused the message on " + send + ": invalid JSON\n") - 1;
  const size_t at = out.find("Suppressed ", from);
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "Suppressed " with its blank; stoul then reads digits and stops at the
  // first other character.
  const unsigned long suppressed = std::stoul(out.substr(at + 11));
  // Up to 20 rather than 10, because the burst may run over from one second into the next and each
  // has its own ten lines.
  EXPECT_LE(shown, 20u) << out;
  // Every message of the burst is accounted for, for example 10 shown and 50 suppressed.
  EXPECT_EQ(shown + suppressed, 60u) << out;

  // The bridge still runs, and the first message it sends is this one.
  ASSERT_EQ(publish(set, R"({"state":"off","level":"50%"})"), 0);
  std::string got;
  // Passes over heartbeats and BSC queries, which the bridge sends on its own account, and stops
  // at the first other datagram. If none comes, got holds the last one skipped or nothing, and the
  // checks below fail.
  for (int i = 0; i < 10 && receive(remote, &got, 5000); ++i)
    if (got.find("xap-hbeat") == std::string::npos &&
        got.find("class=xAPBSC.query") == std::string::npos)
      break;
  EXPECT_NE(got.find("class=xAPBSC.cmd\nsource=xap.mqtt."), std::string::npos) << got;
  // The short command has become a full BSC block: output.state.1 with ID=* added in front, and
  // the state and level as they were given.
  EXPECT_NE(got.find("target=acme.lamp.x\n}\noutput.state.1\n{\nID=*\nstate=off\nlevel=50%\n}\n"),
            std::string::npos)
      << got;
  // Not heard yet, and sent with a word.
  EXPECT_TRUE(bridge->waitFor("Sent the command on " + set + " to acme.lamp.x, not heard yet"))
      << bridge->output();
  close(remote);
}

// Two hosts of one name whose addresses share their last octet, as two
// linked sites' hosts may (10.1.0.1 and 10.2.0.1), each with a machine id
// of its own (bound over /etc/machine-id in a mount namespace of each
// program): each tool's default UID and source, and the bridge's default
// id and source, differ between them, the tools of one host differ from
// each other, a restart keeps every one, and a new address keeps the
// bridge id (its topics) and the sources.
TEST_F(BridgeNet, DefaultIdentitiesDifferBetweenHostsOfOneNameAndLastOctet) {
  // Probes by running unshare once, since whether a mount namespace may be made depends on the
  // rights of the user and on the system.
  if (access("/etc/machine-id", F_OK) != 0 ||
      std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs /etc/machine-id and a mount namespace to give each host its own";
  TempDir ids;
  const std::string idA = ids.file("a", "0123456789abcdef0123456789abcdef\n");
  const std::string idB = ids.file("b", "fedcba9876543210fedcba9876543210\n");
  // argv run with the machine id in file.
  auto withId = [](const std::string &file, std::vector<std::string> argv) {
    // The shell takes the word after its script as $0, here the id file, and the rest as "$@",
    // here argv. exec puts the program in the shell's place, so a later SIGTERM reaches the
    // program itself. The bind mount is seen only in the new namespace, and the machine's own file
    // stays as it is.
    argv.insert(argv.begin(),
                {"unshare", "-m", "sh", "-c",
                 "mount --bind \"$0\" /etc/machine-id && exec \"$@\"", file});
    return argv;
  };
  ASSERT_EQ(std::system("ip addr flush dev va && ip addr add 10.1.0.1/24 dev va"), 0);
  ASSERT_EQ(net.remoteShell("ip addr flush dev vb && ip addr add 10.2.0.1/24 dev vb"), 0);
  // What a program on host (-1: host A) says about itself, from its
  // output: the text after marker up to the next line end or blank.
  auto said = [&](int host, std::vector<std::string> argv, const std::string &marker,
                     bool stop) {
    // The host's number also picks the machine id: a negative one runs here with idA, any other on
    // that remote host with idB.
    argv = withId(host < 0 ? idA : idB, std::move(argv));
    std::unique_ptr<Process> run =
        host < 0 ? std::make_unique<Process>(argv) : net.startRemote(host, argv);
    if (run == nullptr) return std::string("(none)");
    // Looks again at the whole output on each call and gives nothing until a blank or line end
    // follows the word, so a word of which only a part has been read is not taken for the value.
    auto value = [&run, &marker]() -> std::optional<std::string> {
      const std::string &out = run->output();
      const size_t at = out.find(marker);
      const size_t end = out.find_first_of(" \n", at + marker.size());
      // Both searches are checked together: with the marker missing, the second search started
      // from a wrapped position and its result means nothing.
      if (at == std::string::npos || end == std::string::npos) return std::nullopt;
      return out.substr(at + marker.size(), end - at - marker.size());
    };
    // Waits for at most 100 times 100 ms, ten seconds, and goes on as soon as the value is there.
    for (int i = 0; i < 100 && !value(); ++i) run->drain(100);
    // The listener and the bridge run until told to stop; xap-send ends by itself after its
    // message.
    if (stop) run->signal(SIGTERM);
    run->wait();
    return value().value_or("(none)");
  };
  char name[256] = "";
  // One byte less than the buffer, which starts as zeros, keeps the name terminated even when it
  // is cut off.
  gethostname(name, sizeof name - 1);
  // Only the part before the first dot counts, so a host called "attic.lan" gives "attic".
  const std::string hostName(name, std::strcspn(name, "."));
  struct Identity {
    std::string send, listen, bridgeUid, bridgeId, sendSource, bridgeSource;
  };
  // Starts six programs one after another, each for one value. No broker runs in this test; the
  // bridge names its UID, id and source all the same.
  auto identity = [&](int host) {
    const std::string ifname = host < 0 ? "va" : "vb";
    const std::string mqtt = builtProgram("xap-mqtt");
    return Identity{
        said(host, {builtProgram("xap-send"), "-i", ifname, "-d", "7", "-c", "test.uid"},
             "\nuid=", false),
        said(host, {builtProgram("xap-listen"), "-i", ifname, "-d", "7", "-n"},
             "\nuid=", true),
        said(host, {mqtt, "-i", ifname, "-d", "5", "--broker", "127.0.0.1:1"}, " UID ",
             true),
        said(host, {mqtt, "-i", ifname, "-d", "5", "--broker", "127.0.0.1:1"},
             "bridging to 127.0.0.1:1 as xap/", true),
        said(host, {builtProgram("xap-send"), "-i", ifname, "-d", "7", "-c", "test.uid"},
             "\nsource=", false),
        said(host, {mqtt, "-i", ifname, "-d", "5", "--broker", "127.0.0.1:1"}, "main] ",
             true)};
  };
  // The second run on the same host stands for a restart; the third is the other host, with the
  // same name and last octet but another machine id.
  const Identity a = identity(-1), again = identity(-1), b = identity(0);
  ASSERT_EQ(std::system("ip addr flush dev va && ip addr add 10.1.0.7/24 dev va"), 0);
  const Identity moved = identity(-1);
  // The first group is the tool's digit, the second the three hex digits of the host: FF2A1C00
  // would give "2" and "A1C".
  const std::regex uid("FF([123])([0-9A-F]{3})00");
  std::smatch send, listen, bridgeUid;
  ASSERT_TRUE(std::regex_match(a.send, send, uid)) << a.send;
  ASSERT_TRUE(std::regex_match(a.listen, listen, uid)) << a.listen;
  ASSERT_TRUE(std::regex_match(a.bridgeUid, bridgeUid, uid)) << a.bridgeUid;
  // xap-send has 1, xap-listen 2 and the bridge 3, which keeps the tools of one host apart
  // although their other digits are equal, as the next two checks require.
  EXPECT_EQ(send[1].str() + listen[1].str() + bridgeUid[1].str(), "123");
  EXPECT_EQ(listen[2], send[2]);
  EXPECT_EQ(bridgeUid[2], send[2]);
  EXPECT_EQ(a.bridgeId.substr(0, hostName.size() + 1), hostName + "-");
  EXPECT_EQ(moved.bridgeId, a.bridgeId);
  // Unlike the bridge id and the sources, the UID follows the address.
  EXPECT_NE(moved.send, a.send);
  // HOSTNAME-MMM, as the bridge id.
  EXPECT_EQ(a.sendSource, "xap.send." + a.bridgeId);
  EXPECT_EQ(a.bridgeSource, "xap.mqtt." + a.bridgeId);
  EXPECT_EQ(moved.sendSource, a.sendSource);
  EXPECT_EQ(moved.bridgeSource, a.bridgeSource);
  for (const auto &[first, second] : {std::pair{a.send, b.send},
                                      {a.listen, b.listen},
                                      {a.bridgeUid, b.bridgeUid},
                                      {a.bridgeId, b.bridgeId},
                                      {a.sendSource, b.sendSource},
                                      {a.bridgeSource, b.bridgeSource}}) {
    EXPECT_NE(first, second);
    // "(none)" differs from any real value and would pass the check above, so a program on the
    // other host that said nothing is caught here.
    EXPECT_NE(second, "(none)");
  }
  for (const auto &[first, second] : {std::pair{a.send, again.send},
                                      {a.listen, again.listen},
                                      {a.bridgeUid, again.bridgeUid},
                                      {a.bridgeId, again.bridgeId},
                                      {a.sendSource, again.sendSource},
                                      {a.bridgeSource, again.bridgeSource}})
    EXPECT_EQ(first, second);
}

// A '/' in a source would split its topic level, and '+' and '#' are not allowed in a topic that
// is published to, so the bridge writes them as percent escapes.
TEST_F(BridgeNet, TopicLevelsOfSourcesNeverHoldWildcards) {
  startBroker();
  startHub();
  startBridge();
  auto sub = subscribe(std::string(kBase) + "/src/#");
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  // The percent sign is escaped too: "%41" becomes "%2541", which cannot be mistaken for an escape
  // of the bridge's own. The xAP wildcards '*' and '>' mean nothing to MQTT and stay.
  struct Row {
    const char *source;
    const char *level;
  } rows[] = {
      {"acme.a/b+c#d", "acme.a%2Fb%2Bc%23d"},
      {"acme.x:y.Z*>", "acme.x:y.Z*>"},
      {"acme.p%41", "acme.p%2541"},
  };
  for (const Row &row : rows) {
    const std::string text = std::string("xap-header\n{\nv=12\nhop=1\nuid=FF00AB00\n"
                                         "class=a.b\nsource=") +
                             row.source + "\n}\nb\n{\nk=v\n}\n";
    ASSERT_TRUE(sendTo(remote, text, kBroadcast, XAP_PORT));
    // The line end before the topic and the blank after it make the whole topic match, not a part
    // of a longer one.
    EXPECT_TRUE(sub->waitFor(std::string("\n") + kBase + "/src/" + row.level +
                             " {\"header\""))
        << row.source << "\n" << sub->output();
  }
  close(remote);
}

// --version and -V before anything touches the network: no broker runs,
// and port 3639, held here, stays quiet.
// A broker on IPv6's loopback address, as users write it: bare, in
// brackets, and in brackets with the port.
TEST_F(BridgeNet, BrokerOnAnIpv6AddressIsReachedAsWritten) {
  const std::string conf = file("mosquitto6.conf",
                                "listener 1883 ::1\nallow_anonymous true\n"
                                "persistence false\nuser root\nlog_dest stderr\n");
  broker = std::make_unique<Process>(std::vector<std::string>{kBroker, "-c", conf});
  if (!broker->waitFor(" running", 10000)) {
    // Only the error of a missing IPv6 address skips the test; any other reason why the broker
    // does not start is a failure.
    if (broker->output().find("Cannot assign requested address") != std::string::npos)
      GTEST_SKIP() << "no IPv6 on the loopback of this network";
    FAIL() << broker->output();
  }
  for (const char *given : {"::1", "[::1]", "[::1]:1883"}) {
    startBridge({"-b", given}, false);
    // All three spellings lead to the same line, with the address in brackets and 1883 filled in
    // where no port was given.
    EXPECT_TRUE(bridge->waitFor("Connected to broker [::1]:1883 ", 10000))
        << given << "\n" << bridge->output();
    EXPECT_EQ(terminate(*bridge), 0) << bridge->output();
  }
}

TEST_F(BridgeNet, VersionIsPrintedBeforeAnyNetwork) {
  const int port = net.remoteSocket();
  ASSERT_GE(port, 0);
  // Bound to the xAP port on the remote host, this socket would receive any broadcast the bridge
  // sent.
  ASSERT_TRUE(bindTo(port, "0.0.0.0", XAP_PORT));
  for (const char *option : {"--version", "-V"}) {
    const std::vector<std::string> argv{builtProgram("xap-mqtt"), "-i", kInterface,
                                        "-d", "7", option};
    const ChildResult version = runProgram(argv);
    EXPECT_EQ(version.exitCode, 0) << shellCommand(argv) << version.output;
    // Compared whole, and at debug level 7, so a single log line before or after the version fails
    // the check.
    EXPECT_EQ(version.output, std::string("xap-mqtt ") + XAP_VERSION + "\n");
  }
  std::string got;
  EXPECT_FALSE(receive(port, &got, 100)) << got;
  close(port);
}

// Each key of the settings file read as its kind: a number within its
// range, a switch as yes or no.
TEST_F(BridgeNet, BadValuesInTheIniFileStopTheStart) {
  // The settings text and the start of the complaint about it: ports just below and far above the
  // range 1 to 65535, a word that is no switch, and a broker without a host.
  const std::pair<std::string, std::string> rows[] = {
      {"port=0\n", "Bad port 0 in "},
      {"port=70000\n", "Bad port 70000 in "},
      {"discovery=maybe\n", "Bad discovery 'maybe' in "},
      {"broker=:1883\n", "Bad broker ':1883' in "},
  };
  for (const auto &[ini, says] : rows) {
    const std::vector<std::string> argv{builtProgram("xap-mqtt"), "-i", kInterface, "-c",
                                        file("bad.ini", "[xap-mqtt]\n" + ini)};
    const ChildResult result = runProgram(argv);
    EXPECT_EQ(result.exitCode, 1) << ini << result.output;
    EXPECT_NE(result.output.find(says), std::string::npos) << result.output;
  }
}

// A switch in the settings file means what its key says, also where the
// option of the same setting is its opposite (--no-discovery): the
// shipped file's discovery=1 announces the bridge. The configs go out
// before the bridge's own state, so its state shows whether any went.
TEST_F(BridgeNet, SwitchesInTheIniFileMeanWhatTheirKeysSay) {
  startBroker();
  const std::pair<std::string, bool> rows[] = {
      // Those without configs first: the broker keeps what the others
      // publish retained.
      {"discovery=no\n", false},
      {"Discovery=OFF\n", false},
      {"discovery=0\n", false},
      {"discovery=1\n", true},
      {"discovery=yes\n", true},
  };
  // The live state, not the one the last row left retained.
  const std::string state = std::string("r0, m0, '") + kBase + "/bridge'";
  for (const auto &[ini, announces] : rows) {
    // A new subscriber for each row, started before the bridge, so its output holds nothing live
    // from earlier rows and misses nothing of this one.
    auto sub = subscribe("#");
    startBridge({"-c", file("switch.ini", "[xap-mqtt]\n" + ini)});
    ASSERT_TRUE(sub->waitFor(state)) << ini << sub->output();
    const std::string &seen = sub->output();
    // Only the output before the bridge's live state is searched for configs; what arrives later
    // has no say.
    const bool configs =
        seen.substr(0, seen.find(state)).find("homeassistant/") != std::string::npos;
    EXPECT_EQ(configs, announces) << ini << seen;
    EXPECT_EQ(terminate(*bridge), 0) << bridge->output();
  }
}

TEST_F(BridgeNet, SettingsFromTheIniFileWithAStoredPassword) {
  // A broker that wants a user and password.
  const std::string passwords = dir.path("passwords");
  // The password holds a blank on purpose: it has to get through the settings file and its stored
  // form unharmed.
  ASSERT_EQ(runProgram({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords, "bridge",
                        "s3cret pass"})
                .exitCode,
            0);
  // Port 1884 and no anonymous clients: a connection shows that the bridge used the file's port,
  // user and password, not defaults.
  const std::string conf = file("auth.conf", "listener 1884 127.0.0.1\n"
                                             "allow_anonymous false\n"
                                             "password_file " + passwords + "\n"
                                             "persistence false\nuser root\n"
                                             "log_dest stderr\n");
  broker = std::make_unique<Process>(std::vector<std::string>{kBroker, "-c", conf});
  ASSERT_TRUE(broker->waitFor(" running", 10000)) << broker->output();

  const std::string ini = file("xap-mqtt.ini",
                               "[xap-mqtt]\nbroker=127.0.0.1:1884\nuser=bridge\n"
                               "password=s3cret pass\nbridge_id=fromini\n"
                               "prefix=home/xap\nuid=0c01\n[xap]\ninstance=attic\n");
  Process first({builtProgram("xap-mqtt"), "-i", kInterface, "-c", ini, "-d", "6"});
  ASSERT_TRUE(first.waitFor("Connected to broker 127.0.0.1:1884", 10000)) << first.output();
  EXPECT_TRUE(first.waitFor(" UID FF0c0100 bridging to 127.0.0.1:1884 as home/xap/fromini"));
  // The bridge has rewritten its settings file, replacing the plain password with the stored form.
  // This check also shows that the file could be read, without which the next one would prove
  // nothing.
  EXPECT_NE(readFile(ini).find("password={frob}"), std::string::npos) << readFile(ini);
  EXPECT_EQ(readFile(ini).find("s3cret"), std::string::npos);
  EXPECT_EQ(terminate(first), 0);

  // The stored form reads back; the command line wins over the file.
  Process second({builtProgram("xap-mqtt"), "-i", kInterface, "-c", ini, "-d", "6",
                  "--prefix", "p2", "-n", "cli"});
  // The broker accepts only the right password, so connecting shows that the stored form gives
  // back the original one.
  ASSERT_TRUE(second.waitFor("Connected to broker", 10000)) << second.output();
  EXPECT_TRUE(second.waitFor(" bridging to 127.0.0.1:1884 as p2/cli"));
  EXPECT_EQ(terminate(second), 0);

  // A wrong password: the broker's refusal is the outage's one err line,
  // and its repeats, a back-off apart, are at inf.
  const std::string wrongIni = file(
      "wrong.ini", "[xap-mqtt]\nbroker=127.0.0.1:1884\nuser=bridge\npassword=wrong\n");
  Process wrong({builtProgram("xap-mqtt"), "-i", kInterface, "-c", wrongIni, "-d", "6"});
  const std::string refusal = "The broker refused the connection: ";
  // Reads on until three refusals are seen, for 15 seconds at most, so that the err count below
  // covers repeats as well as the first.
  for (int i = 0; i < 150 && wrong.count(refusal) < 3; ++i) wrong.drain(100);
  EXPECT_GE(wrong.count(refusal), 3u) << wrong.output();
  EXPECT_EQ(wrong.count("[err]"), 1u) << wrong.output();
  EXPECT_EQ(wrong.count("[err][mqtt/connection.cpp:"), 1u);
  terminate(wrong);

  // Longer than the stored-password scheme keeps: refused.
  const std::string longIni = file(
      "long.ini", "[xap-mqtt]\nbroker=127.0.0.1:1884\npassword=" + std::string(58, 'p') + "\n");
  // 58 characters, one more than can be kept. The program has to end by itself here, as runProgram
  // returns its exit code.
  const ChildResult refused = runProgram(
      {builtProgram("xap-mqtt"), "-i", kInterface, "-c", longIni});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.output.find(
                "[err]" ),
            std::string::npos);
  EXPECT_NE(refused.output.find("is 58 characters long; at most 57 are kept"),
            std::string::npos)
      << refused.output;
}

TEST_F(BridgeNet, TlsToTheBrokerWhenACaFileIsGiven) {
  // A CA and a broker certificate for localhost, made here.
  const std::string ca = dir.path("ca"), server = dir.path("server");
  // The order matters: the first command makes the CA, the second the broker's key and request,
  // and the third signs that request with the CA's key. -nodes leaves the keys without a
  // passphrase, which the broker would otherwise ask for.
  for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
           {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=xap test ca", "-keyout", ca + ".key", "-out", ca + ".crt"},
           {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", server + ".key", "-out", server + ".csr"},
           {"/usr/bin/openssl", "x509", "-req", "-in", server + ".csr", "-CA", ca + ".crt",
            "-CAkey", ca + ".key", "-CAcreateserial", "-days", "2", "-out", server + ".crt",
            "-extfile", file("san.ext", "subjectAltName=DNS:localhost\n")}})
    ASSERT_EQ(runProgram(command).exitCode, 0) << command[1];
  const std::string conf = file("tls.conf", "listener 8883 127.0.0.1\n"
                                            "cafile " + ca + ".crt\n"
                                            "certfile " + server + ".crt\n"
                                            "keyfile " + server + ".key\n"
                                            "allow_anonymous true\npersistence false\n"
                                            "user root\nlog_dest stderr\n");
  broker = std::make_unique<Process>(std::vector<std::string>{kBroker, "-c", conf});
  ASSERT_TRUE(broker->waitFor(" running", 10000)) << broker->output();

  const std::string ini = file("tls.ini", "[xap-mqtt]\nbroker=localhost:8883\ncafile=" + ca +
                                              ".crt\nbridge_id=tls\n");
  Process tls({builtProgram("xap-mqtt"), "-i", kInterface, "-c", ini, "-d", "6"});
  ASSERT_TRUE(tls.waitFor("Connected to broker localhost:8883", 10000)) << tls.output();
  // stdbuf makes the subscriber write line by line; into a pipe its output would otherwise wait in
  // a buffer and the status line would not be seen in time.
  Process sub({"/usr/bin/stdbuf", "-oL", kSub, "-h", "localhost", "-p", "8883", "--cafile",
               ca + ".crt", "-t", "xap/tls/status", "-v"});
  EXPECT_TRUE(sub.waitFor("xap/tls/status online\n", 10000)) << sub.output();

  // Without the CA file the broker's port speaks nothing the bridge reads.
  const std::string plain = file("plain.ini", "[xap-mqtt]\nbroker=localhost:8883\nbridge_id=p\n");
  // The same broker and port as before, so the missing cafile is what makes the difference.
  Process refused({builtProgram("xap-mqtt"), "-i", kInterface, "-c", plain, "-d", "6"});
  EXPECT_TRUE(refused.waitFor("Cannot connect to broker localhost:8883", 10000))
      << refused.output();
  EXPECT_EQ(refused.count("Connected to broker"), 0u);
}

}  // namespace
