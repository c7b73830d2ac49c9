// Levels from the network through the bridge to the broker: whatever a
// host on the LAN sends as a BSC level, what the broker keeps for Home
// Assistant is a sound state, every number in it finite and in its range.
#include "mqtt_fixture.h"

#include <nlohmann/json.hpp>

#include <cmath>

using namespace xapmqtttest;
using Json = nlohmann::json;

namespace {

TEST_F(BridgeNet, HostileLevelsFromTheLanLeaveOnlySoundRetainedStates) {
  startBroker();
  startHub();
  startBridge({"--no-discovery"});
  auto states = subscribe(std::string(kBase) + "/src/+/bsc");
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);

  struct Row {
    const char *level;
    const char *output;  // the retained state of an output that also says state=on
    const char *input;   // of an input with the level alone; null: nothing kept
  } rows[] = {
      {"nan", R"({"state":"on"})", nullptr},
      {"NaN%", R"({"state":"on"})", nullptr},
      {"nan/100", R"({"state":"on"})", nullptr},
      {"1/nan", R"({"state":"on"})", nullptr},
      {"inf", R"({"state":"on"})", nullptr},
      {"-inf%", R"({"state":"on"})", nullptr},
      {"1/inf", R"({"state":"on"})", nullptr},
      {"1e400", R"({"state":"on"})", nullptr},
      {"0x40", R"({"state":"on"})", nullptr},
      {"101%", R"({"state":"on"})", nullptr},
      {"5/-1", R"({"state":"on"})", nullptr},
      {"3/0", R"({"state":"on"})", nullptr},
      {"9223372036854775807/1", R"({"state":"on"})", nullptr},
      {"50%x", R"({"state":"on"})", nullptr},
      {"50%", R"({"state":"on","level":"50%","brightness":50})",
       R"({"level":"50%","brightness":50})"},
      {"3/16", R"({"state":"on","level":"3/16","brightness":19})",
       R"({"level":"3/16","brightness":19})"},
      {"576", R"({"state":"on","level":"576"})", R"({"level":"576"})"},
      {"-3.25", R"({"state":"on","level":"-3.25"})", R"({"level":"-3.25"})"},
  };
  std::map<std::string, std::string> expected;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string dimmer = "acme.dimmer.lan:out." + std::to_string(i);
    const std::string probe = "acme.probe.lan:in." + std::to_string(i);
    const std::string level = std::string("level=") + rows[i].level + "\n";
    ASSERT_TRUE(sendTo(
        remote,
        xapMessage("xAPBSC.info", dimmer, "output.state\n{\nstate=on\n" + level + "}\n"),
        kBroadcast, XAP_PORT));
    ASSERT_TRUE(sendTo(
        remote, xapMessage("xAPBSC.event", probe, "input.state\n{\n" + level + "}\n"),
        kBroadcast, XAP_PORT));
    expected[std::string(kBase) + "/src/" + dimmer + "/bsc"] = rows[i].output;
    if (rows[i].input != nullptr)
      expected[std::string(kBase) + "/src/" + probe + "/bsc"] = rows[i].input;
  }
  // A range learnt from a sound level is not undone by a hostile one:
  // 17 stays above the dimmer's 16 steps.
  const std::string steps = "acme.dimmer.lan:steps";
  for (const char *level : {"3/16", "5/inf", "5/nan"})
    ASSERT_TRUE(sendTo(
        remote,
        xapMessage("xAPBSC.event", steps,
                   std::string("output.state\n{\nstate=on\nlevel=") + level + "\n}\n"),
        kBroadcast, XAP_PORT));
  expected[std::string(kBase) + "/src/" + steps + "/bsc"] = R"({"state":"on"})";
  // Handled in order: once the last state is kept, every one before it is.
  const std::string marker = "acme.marker.lan:done";
  ASSERT_TRUE(sendTo(remote,
                     xapMessage("xAPBSC.info", marker, "input.state\n{\nstate=off\n}\n"),
                     kBroadcast, XAP_PORT));
  expected[std::string(kBase) + "/src/" + marker + "/bsc"] = R"({"state":"off"})";
  ASSERT_TRUE(waitLine(*states, std::string(kBase) + "/src/" + marker + "/bsc",
                       R"({"state":"off"})"))
      << states->output();

  const auto kept = retained(std::string(kBase) + "/src/+/bsc");
  EXPECT_EQ(kept, expected);
  for (const auto &[topic, payload] : kept) {
    const Json state = Json::parse(payload, nullptr, false);
    ASSERT_TRUE(state.is_object()) << topic << " " << payload;
    if (state.contains("brightness")) {
      ASSERT_TRUE(state["brightness"].is_number_integer()) << payload;
      EXPECT_GE(state["brightness"].get<long>(), 0) << payload;
      EXPECT_LE(state["brightness"].get<long>(), 100) << payload;
    }
  }

  auto errors = subscribe(std::string(kBase) + "/error");
  ASSERT_EQ(publish(std::string(kBase) + "/src/" + steps + "/set", R"({"level":"17"})"),
            0);
  EXPECT_TRUE(errors->waitFor("the level '17' is above the endpoint's range"))
      << errors->output();
  EXPECT_EQ(bridge->count("runtime error"), 0u) << bridge->output();
}

}  // namespace
