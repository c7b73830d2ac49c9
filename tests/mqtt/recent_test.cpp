// The link's memory of what it broadcast: each entry for its own window,
// each addition removed once, and a bound on how many it keeps.
#include "recent.h"

#include <gtest/gtest.h>

using namespace xapmqtt;
using namespace std::chrono_literals;

namespace {

const RecentSet::Clock::time_point t0{};

TEST(RecentSet, EachEntryLastsItsOwnWindowAndIsRemovedOnce) {
  RecentSet recent;
  recent.add(1, 10s, t0);
  recent.add(2, 1s, t0);
  recent.add(2, 1s, t0 + 500ms);
  EXPECT_TRUE(recent.contains(1, t0 + 9s));
  // The shorter windows behind the longer one end all the same.
  EXPECT_TRUE(recent.contains(2, t0 + 1200ms));
  EXPECT_FALSE(recent.contains(2, t0 + 2s));
  EXPECT_FALSE(recent.contains(1, t0 + 10s));
  EXPECT_FALSE(recent.contains(3, t0));

  // Added twice: removed twice; once one has expired, once more at most.
  RecentSet twice;
  twice.add(7, 1s, t0);
  twice.add(7, 10s, t0);
  EXPECT_TRUE(twice.removeOne(7, t0));
  EXPECT_TRUE(twice.removeOne(7, t0));
  EXPECT_FALSE(twice.removeOne(7, t0));
  RecentSet expired;
  expired.add(7, 1s, t0);
  expired.add(7, 10s, t0);
  EXPECT_TRUE(expired.removeOne(7, t0 + 2s));
  EXPECT_FALSE(expired.removeOne(7, t0 + 2s));
}

TEST(RecentSet, BeyondItsBoundTheOldestGoFirst) {
  RecentSet recent;
  for (uint64_t key = 0; key < RecentSet::kMax + 10; ++key) recent.add(key, 60s, t0);
  EXPECT_EQ(recent.size(), RecentSet::kMax);
  EXPECT_FALSE(recent.contains(0, t0));
  EXPECT_FALSE(recent.contains(9, t0));
  EXPECT_TRUE(recent.contains(10, t0));
  EXPECT_TRUE(recent.contains(RecentSet::kMax + 9, t0));
}

}  // namespace
