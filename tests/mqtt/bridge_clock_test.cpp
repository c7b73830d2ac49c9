// The bridge with its wall clock stepped forward and back an hour, as on
// a board whose time NTP sets after the start: sources that beat stay
// online, a silent one goes offline, a lost broker is tried again at the
// usual back-off. The clock shim shifts only the bridge's wall clock.
#include "mqtt_fixture.h"
#include "support/clock_shift.h"

#include <thread>

using namespace xapmqtttest;

namespace {

// Reads the process's output until text has appeared times times.
bool waitForCount(Process &process, const std::string &text, size_t times,
                  int timeoutMs = 20000) {
  for (int waited = 0; waited < timeoutMs && process.count(text) < times; waited += 200)
    process.drain(200);
  return process.count(text) >= times;
}

TEST_F(BridgeNet, WallClockStepsMoveNoTimerOfTheBridge) {
  startBroker();
  startHub();
  ShiftFile shift;
  std::vector<std::string> argv = shift.preload(XAP_CLOCK_SHIFT);
  argv.insert(argv.end(), {builtProgram("xap-mqtt"), "-i", kInterface, "-n", "t", "-d",
                           "6", "--no-discovery"});
  bridge = std::make_unique<Process>(argv);
  ASSERT_TRUE(bridge->waitFor("Connected to broker", 10000)) << bridge->output();
  ASSERT_TRUE(hub->waitFor("Connected port 3640"));

  const std::string src = std::string(kBase) + "/src/";
  auto sub = subscribe(src + "+/status");
  const int remote = net.remoteSocket();
  ASSERT_GE(remote, 0);
  ASSERT_TRUE(sendTo(remote, aliveBeat("acme.live.one", 1), kBroadcast, XAP_PORT));
  ASSERT_TRUE(waitLine(*sub, src + "acme.live.one/status", "online")) << sub->output();

  // The clock an hour ahead within the live one's interval; the silent
  // one's only beat, then the clock an hour behind while the live one
  // beats every half interval.
  shift.set(3600);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(sendTo(remote, aliveBeat("acme.silent.one", 2), kBroadcast, XAP_PORT));
  for (int beat = 0; beat < 16; ++beat) {
    if (beat == 3) shift.set(-3600);
    ASSERT_TRUE(sendTo(remote, aliveBeat("acme.live.one", 1), kBroadcast, XAP_PORT));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sub->drain(0);
    bridge->drain(0);
  }
  EXPECT_TRUE(waitLine(*sub, src + "acme.silent.one/status", "offline")) << sub->output();
  sub->drain(500);
  // The live ones (the bridge's own source among them) stayed online.
  EXPECT_EQ(sub->count("/status offline"), 1u) << sub->output();
  EXPECT_EQ(bridge->count(" fell silent"), 1u) << bridge->output();

  // The broker goes; the clock steps back once more before it returns.
  broker->signal(SIGTERM);
  ASSERT_TRUE(bridge->waitFor("Broker connection lost", 10000)) << bridge->output();
  shift.set(-7200);
  startBroker();
  EXPECT_TRUE(waitForCount(*bridge, "Connected to broker", 2)) << bridge->output();
  close(remote);
}

}  // namespace
