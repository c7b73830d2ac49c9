// The read-back against a broker that hands the bridge's token back
// before the retained topics of its other subscriptions, as MQTT allows
// (it orders deliveries per topic only).
#include "mqtt_fixture.h"
#include "scripted_broker.h"

using namespace xapmqtttest;

namespace {

TEST_F(BridgeNet, ReadBackHoldsWhenTheTokenComesBeforeTheRetainedTopics) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.start());
  startHub();
  startBridge();
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  const std::string src = std::string(kBase) + "/src/";
  const std::string meter = "acme.meter.one:ch1", dimmer = "acme.dim.one:ch1";
  ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.info", meter, "input.state\n{\nlevel=576\n}\n"),
                     kBroadcast, XAP_PORT));
  ASSERT_TRUE(sendTo(remote,
                     xapMessage("xAPBSC.info", dimmer, "output.state\n{\nstate=on\nlevel=50%\n}\n"),
                     kBroadcast, XAP_PORT));
  // A source that beats once, and falls silent while the bridge restarts.
  ASSERT_TRUE(sendTo(remote, aliveBeat("acme.gone.one", 5), kBroadcast, XAP_PORT));
  ASSERT_TRUE(broker.waitRetained(src + "acme.gone.one/status", "online", 10000));
  const std::map<std::string, std::string> configs = {
      {"homeassistant/sensor/t/acme_2Emeter_2Eone_3Ach1/config", ""},
      {"homeassistant/light/t/acme_2Edim_2Eone_3Ach1/config", ""}};
  for (int i = 0; i < 50 && broker.retained(kEndpointConfigs).size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(broker.retained(kEndpointConfigs).size(), 2u);

  restartBridge();
  EXPECT_GT(broker.heldBack(), 0u) << "the token came first";
  EXPECT_TRUE(bridge->waitFor(" sources, 2 endpoints known)")) << bridge->output();
  // An event with a state alone changes no known endpoint's config.
  ASSERT_TRUE(sendTo(remote, xapMessage("xAPBSC.event", meter, "input.state\n{\nstate=on\n}\n"),
                     kBroadcast, XAP_PORT));
  EXPECT_TRUE(broker.waitRetained(src + meter + "/bsc", R"({"state":"on"})", 10000));
  std::map<std::string, std::string> now;
  for (const auto &[topic, payload] : broker.retained(kEndpointConfigs)) now[topic] = "";
  EXPECT_EQ(now, configs);
  // Two intervals and the 10 s of grace after the restart.
  EXPECT_TRUE(broker.waitRetained(src + "acme.gone.one/status", "offline", 30000))
      << bridge->output();
  EXPECT_TRUE(bridge->waitFor("acme.gone.one fell silent")) << bridge->output();
  close(remote);
}

}  // namespace
