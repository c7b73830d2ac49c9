// The broker's address as users write it.
#include "broker_address.h"

#include <gtest/gtest.h>

namespace xapmqtt {
namespace {

// A host and port come back only for a text that is accepted. Unbracketed text with several colons
// is a host alone, so "2001:db8::17" keeps port 1883 and does not yield port 17; an IPv6 address
// needs brackets to carry a port, and brackets around a name such as "[host]" are refused.
TEST(BrokerAddress, ReadAsUsersWriteIt) {
  struct Case {
    const char *text;
    bool good;
    const char *host;
    int port;  // 1883 when the text gives none
  } const cases[] = {
      {"192.0.2.7", true, "192.0.2.7", 1883},
      {"192.0.2.7:8883", true, "192.0.2.7", 8883},
      {"broker.example", true, "broker.example", 1883},
      {"broker.example:1884", true, "broker.example", 1884},
      {"::1", true, "::1", 1883},
      {"fe80::1%eth0", true, "fe80::1%eth0", 1883},
      {"2001:db8::17", true, "2001:db8::17", 1883},
      {"[::1]", true, "::1", 1883},
      {"[::1]:1884", true, "::1", 1884},
      {"[2001:db8::17]:65535", true, "2001:db8::17", 65535},
      {"", false, "", 0},
      {":1883", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:18x3", false, "", 0},
      {"[::1", false, "", 0},
      {"[::1]1883", false, "", 0},
      {"[::1]:", false, "", 0},
      {"[]", false, "", 0},
      {"[]:1883", false, "", 0},
      {"[host]:1883", false, "", 0},
      {"::1]:1883", false, "", 0},
  };
  for (const Case &c : cases) {
    // Preset so that a refused text shows whether it wrote to the outputs: after "host:65536" the
    // host must still be "kept" and the port 1883.
    std::string host = "kept";
    int port = 1883;
    EXPECT_EQ(readBrokerAddress(c.text, &host, &port), c.good) << c.text;
    EXPECT_EQ(host, c.good ? c.host : "kept") << c.text;
    EXPECT_EQ(port, c.good ? c.port : 1883) << c.text;
  }
}

TEST(BrokerAddress, LoggedWithAnIpv6HostInBrackets) {
  EXPECT_EQ(brokerText("localhost", 1883), "localhost:1883");
  EXPECT_EQ(brokerText("::1", 1884), "[::1]:1884");
  // Read back as it is written.
  std::string host;
  // Starts at 0, not the default 1883, so 8883 can only come from the text.
  int port = 0;
  ASSERT_TRUE(readBrokerAddress(brokerText("2001:db8::17", 8883), &host, &port));
  EXPECT_EQ(host, "2001:db8::17");
  EXPECT_EQ(port, 8883);
}

}  // namespace
}  // namespace xapmqtt
