// The heartbeat text.
#include "xap/xap.h"

#include "support/messages.h"
#include "xap/heartbeat.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// The expected text comes from the test support's own builder and is compared whole, so a change
// in order, spacing or line ends shows up.
TEST(Heartbeat, TextMatchesTheHeartbeatFormatExactly) {
  XapEndpoint context{};
  // The endpoint lives on this test's stack, so the global has to be reset before the test
  // returns.
  gXAP = &context;
  // The rows include an empty source, port 0 and both ends of the int range. The lowest int is
  // written as a subtraction because 2147483648 does not fit an int.
  struct Row {
    const char *uid, *source, *ip, *cls;
    int port, interval;
  } rows[] = {
      {"FF.00A5DC01:0000", "tavix.hub.RaspberryPi-10.9.0.1", "10.9.0.1",
       "xap-hbeat.alive", 3639, 60},
      {"FF123400", "a.b.c", "192.168.100.200", "xap-hbeat.stop", 4638, 60},
      {"FF123400", "", "0.0.0.0", "xap-hbeat.alive", 3640, -2147483647 - 1},
      {"FF123400", "s", "1.2.3.4", "xap-hbeat.alive", 0, 2147483647},
  };
  for (const Row &r : rows) {
    context.uidText = const_cast<char *>(r.uid);
    context.sourceAddr = const_cast<char *>(r.source);
    context.interfaceIp = const_cast<char *>(r.ip);
    context.listenPort = r.port;
    const std::string expected = xaptest::heartbeatText(
        {.uid = r.uid, .cls = r.cls, .source = r.source, .interval = r.interval,
         .port = r.port, .pid = std::string(r.ip) + ":" + std::to_string(getpid())});
    char text[XAP_DATA_LEN];
    ASSERT_TRUE(xap::composeHeartbeat(text, sizeof text, r.cls, r.interval));
    EXPECT_EQ(text, expected);
  }
  // A source address that cannot fit is refused, never overflowed.
  const std::string huge(1500, 's');
  context.sourceAddr = const_cast<char *>(huge.c_str());
  char text[XAP_DATA_LEN];
  EXPECT_FALSE(xap::composeHeartbeat(text, sizeof text, "xap-hbeat.alive", 60));
  // The buffer was not initialised, so this shows that a refusal itself writes an empty string and
  // leaves no partial heartbeat.
  EXPECT_STREQ(text, "");
  gXAP = nullptr;
}

}  // namespace
