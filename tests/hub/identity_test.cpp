// The hub's source address and UID from its interface's address.
#include "identity.h"

#include "xap/xap.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The last octet becomes two hex digits of the UID: 1 gives 01, 16 gives 10 and 255 gives ff. The
// second row repeats the first address and expects 0, with both texts unchanged.
TEST(HubIdentity, SourceAndUidFollowTheAddressAndTellWhetherTheyChanged) {
  XapEndpoint context{};
  gXAP = &context;
  const struct {
    const char *address;
    int changed;
    const char *source;
    const char *uid;
  } rows[] = {
      {"10.9.0.1", 1, "tavix.hub.RaspberryPi-10.9.0.1", "FF.00A5DC01:0000"},
      {"10.9.0.1", 0, "tavix.hub.RaspberryPi-10.9.0.1", "FF.00A5DC01:0000"},
      {"192.168.1.5", 1, "tavix.hub.RaspberryPi-192.168.1.5", "FF.00A5DC05:0000"},
      {"192.168.1.255", 1, "tavix.hub.RaspberryPi-192.168.1.255",
       "FF.00A5DCff:0000"},
      {"172.16.0.16", 1, "tavix.hub.RaspberryPi-172.16.0.16", "FF.00A5DC10:0000"},
      {"0.0.0.0", 1, "tavix.hub.RaspberryPi-0.0.0.0", "FF.00A5DC00:0000"},
  };
  const char *uidBuffer = nullptr;
  for (const auto &row : rows) {
    EXPECT_EQ(hubUpdateIdentity(row.address), row.changed) << row.address;
    EXPECT_STREQ(context.sourceAddr, row.source);
    EXPECT_STREQ(context.uidText, row.uid);
    // The buffers are made once and rewritten in place.
    if (uidBuffer == nullptr) uidBuffer = context.uidText;
    EXPECT_EQ(context.uidText, uidBuffer);
  }
  // The test owns both buffers and releases them with free. The global pointer is cleared because
  // context lives on this function's stack and is gone once the test returns.
  std::free(context.uidText);
  std::free(context.sourceAddr);
  gXAP = nullptr;
}

}  // namespace
