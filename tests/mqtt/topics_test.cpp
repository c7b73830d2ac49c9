// Every topic of a bridge from one place, and what it reads back of them.
#include "topics.h"

#include <gtest/gtest.h>

using namespace xapmqtt;

namespace {

// The prefix, bridge id and discovery prefix differ from one another, so a topic built with two of
// them swapped fails its row.
const Topics kTopics("xap", "home", "homeassistant");

TEST(Topics, BuiltFromThePrefixTheBridgeIdAndTheDiscoveryPrefix) {
  // The slash in acme.a/b:c is written %2F, which keeps the address within one topic level, so the
  // single + of a source filter still matches it; the colon stays as it is. The raw filter has +
  // where the bridge id stands, to hear other bridges too.
  const std::pair<std::string, std::string> rows[] = {
      {kTopics.status(), "xap/home/status"},
      {kTopics.send(), "xap/home/send"},
      {kTopics.sync(), "xap/home/sync"},
      {kTopics.dropped(), "xap/home/dropped"},
      {kTopics.refused(), "xap/home/refused"},
      {kTopics.error(), "xap/home/error"},
      {kTopics.noSource(), "xap/home/nosource"},
      {kTopics.raw(), "xap/home/raw"},
      {kTopics.rawFilter(), "xap/+/raw"},
      {kTopics.linkCounters(), "xap/home/link"},
      {kTopics.homeAssistantStatus(), "homeassistant/status"},
      {kTopics.configFilter(), "homeassistant/+/home/+/config"},
      {kTopics.source("acme.a/b:c"), "xap/home/src/acme.a%2Fb:c"},
      {kTopics.source("acme.a.b", kStatus), "xap/home/src/acme.a.b/status"},
      {kTopics.source("acme.a.b", kInterval), "xap/home/src/acme.a.b/interval"},
      {kTopics.source("acme.a.b", kState), "xap/home/src/acme.a.b/bsc"},
      {kTopics.sourceFilter(kState), "xap/home/src/+/bsc"},
      {kTopics.commandFilter(), "xap/home/src/+/set"},
  };
  for (const auto &[got, expected] : rows) EXPECT_EQ(got, expected);
}

TEST(Topics, ReadBackTheirParts) {
  std::string address;
  // The reverse of source(): %2F comes back as a slash.
  EXPECT_TRUE(kTopics.sourceOf("xap/home/src/acme.a%2Fb:c/bsc", kState, &address));
  EXPECT_EQ(address, "acme.a/b:c");
  // In turn: an empty address, another kind's ending, another bridge's id, and a percent sign
  // without two hex digits.
  for (const char *other : {"xap/home/src//bsc", "xap/home/src/a.b/status", "xap/away/src/a.b/bsc",
                            "xap/home/src/a%zz/bsc"})
    EXPECT_FALSE(kTopics.sourceOf(other, kState, &address)) << other;

  std::string level;
  // Unlike sourceOf, this hands back the level still escaped: %2B stays %2B.
  EXPECT_TRUE(kTopics.commandLevel("xap/home/src/acme.lamp%2B/set", &level));
  EXPECT_EQ(level, "acme.lamp%2B");
  for (const char *other : {"xap/home/src//set", "xap/home/src/set", "xap/home/send"})
    EXPECT_FALSE(kTopics.commandLevel(other, &level)) << other;

  std::string_view publisher;
  // Any bridge id is accepted here, not just home.
  EXPECT_TRUE(kTopics.rawPublisher("xap/garage/raw", &publisher));
  EXPECT_EQ(publisher, "garage");
  // The id must be exactly one non-empty level, and prefix and ending must match whole levels:
  // xapa and raw2 are refused.
  for (const char *other : {"xap//raw", "xap/a/b/raw", "other/a/raw", "xap/a/raw2", "xapa/raw"})
    EXPECT_FALSE(kTopics.rawPublisher(other, &publisher)) << other;

  std::string component;
  // The component is the level that configFilter leaves open with its first +.
  EXPECT_TRUE(kTopics.configComponent("homeassistant/light/home/x/config", &component));
  EXPECT_EQ(component, "light");
  EXPECT_FALSE(kTopics.configComponent("other/light/home/x/config", &component));
}

}  // namespace
