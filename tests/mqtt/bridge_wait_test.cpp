// The bridge over time: a source that falls silent, and the broker
// stopped for 10 s while xAP traffic goes on.
#include "mqtt_fixture.h"

#include <csignal>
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

TEST_F(BridgeNet, BrokerAwayFor10sQueuesCountsDropsAndReconnects) {
  startBroker();
  startHub();
  // No discovery, whose start-up query would be among the messages.
  startBridge({"--queue", "4", "--no-discovery"});
  const std::string topic = std::string(kBase) + "/src/acme.send.remote";
  {
    auto sub = subscribe(topic);
    ASSERT_EQ(sendFromRemote({"-c", "test.seq", "-b", "seq", "n=0"}), 0);
    ASSERT_TRUE(sub->waitFor("\"n\":\"0\"")) << sub->output();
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
  std::this_thread::sleep_until(stopped + std::chrono::seconds(10));

  startBroker();
  auto sub = subscribe(std::string(kBase) + "/#");
  ASSERT_TRUE(waitLine(*sub, std::string(kBase) + "/status", "online", 30000))
      << bridge->output();
  EXPECT_TRUE(waitLine(*sub, std::string(kBase) + "/dropped", "6")) << sub->output();
  EXPECT_TRUE(bridge->waitFor("Dropped 6 messages while the broker was away"));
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
