// What identifies a linked bridge's publication: the stamp line read back
// as written and refused in every malformed form, and the memory that
// tells a copy from a repeat by stamp alone.
#include "stamp.h"

#include <gtest/gtest.h>

using namespace xapmqtt;

namespace {

const std::string kDatagram = "xap-header\n{\nv=12\nhop=1\n}\nb\n{\nk=v\n}\n";

TEST(Stamp, PayloadReadsBackAndMalformedStampsAreDatagrams) {
  const std::string payload = stampedPayload({18446744073709551615u, 7}, kDatagram);
  EXPECT_EQ(payload, "@18446744073709551615 7\n" + kDatagram);
  Stamp stamp;
  std::string_view datagram;
  ASSERT_TRUE(readStampedPayload(payload, &stamp, &datagram));
  EXPECT_EQ(stamp.run, 18446744073709551615u);
  EXPECT_EQ(stamp.number, 7u);
  EXPECT_EQ(datagram, kDatagram);
  // An empty datagram after the stamp is still one.
  ASSERT_TRUE(readStampedPayload("@1 1\n", &stamp, &datagram));
  EXPECT_EQ(datagram, "");

  // Without a stamp that reads, the whole payload is the datagram.
  for (const std::string &bad : std::vector<std::string>{
           kDatagram, std::string(""), "@1 2" + kDatagram, "@1\n" + kDatagram,
           "@0 1\n" + kDatagram, "@1 0\n" + kDatagram, "@-1 1\n" + kDatagram,
           "@1 +1\n" + kDatagram, "@1 1x\n" + kDatagram,
           "@18446744073709551616 1\n" + kDatagram, "@ 1\n" + kDatagram,
           "@1  1\n" + kDatagram, std::string("@1\n2 3\n")}) {
    Stamp untouched{5, 5};
    EXPECT_FALSE(readStampedPayload(bad, &untouched, &datagram)) << bad;
    EXPECT_EQ(datagram, bad);
    EXPECT_EQ(untouched.run, 5u);
  }
}

TEST(SeenStamps, CopiesAreKnownByStampInAnyOrderAndRunsApart) {
  SeenStamps seen;
  struct Offer {
    const char *publisher;
    uint64_t run, number;
    bool first;
  } offers[] = {
      {"garage", 10, 1, true},
      {"garage", 10, 2, true},
      {"garage", 10, 2, false},  // the second path's copy
      {"garage", 10, 1, false},  // late, out of order
      {"garage", 10, 5, true},   // 3 and 4 not yet here
      {"garage", 10, 4, true},
      {"garage", 10, 3, true},
      {"garage", 10, 5, false},
      {"house", 10, 5, true},   // another bridge's numbers are its own
      {"garage", 11, 1, true},  // restarted: numbered from 1 again
      {"garage", 11, 2, true},
      {"garage", 10, 6, true},  // the old run's last, resent late
      {"garage", 10, 3, false},
      {"garage", 11, 2, false},
  };
  for (const Offer &o : offers)
    EXPECT_EQ(seen.firstCopy(o.publisher, {o.run, o.number}), o.first)
        << o.publisher << " " << o.run << " " << o.number;
}

TEST(SeenStamps, TheWindowAndTheBoundsForgetTheOldest) {
  SeenStamps seen;
  constexpr uint64_t w = SeenStamps::kWindow;
  EXPECT_TRUE(seen.firstCopy("a", {1, 1}));
  EXPECT_TRUE(seen.firstCopy("a", {1, 1 + w}));
  // Below the window: taken for a copy. Inside it and never heard: new.
  EXPECT_FALSE(seen.firstCopy("a", {1, 1}));
  EXPECT_TRUE(seen.firstCopy("a", {1, 2}));
  EXPECT_FALSE(seen.firstCopy("a", {1, 2}));
  // A jump beyond the window forgets what it held.
  EXPECT_TRUE(seen.firstCopy("a", {1, 10 * w}));
  EXPECT_TRUE(seen.firstCopy("a", {1, 10 * w - 1}));

  // A third run takes the place of the one heard least lately.
  EXPECT_TRUE(seen.firstCopy("a", {2, 1}));
  EXPECT_FALSE(seen.firstCopy("a", {1, 10 * w}));
  EXPECT_TRUE(seen.firstCopy("a", {3, 1}));
  EXPECT_FALSE(seen.firstCopy("a", {1, 10 * w}));
  EXPECT_TRUE(seen.firstCopy("a", {2, 1}));  // forgotten

  // Publishers beyond the bound: the one heard least lately goes.
  for (size_t i = 0; i < SeenStamps::kPublishers + 1; ++i)
    seen.firstCopy("p" + std::to_string(i), {1, 1});
  EXPECT_EQ(seen.publishers(), SeenStamps::kPublishers);
  EXPECT_TRUE(seen.firstCopy("a", {1, 10 * w}));  // forgotten
}

}  // namespace
