// The text layer's bounded builder.
#include "xap/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// The one bounded builder, of the writer and of the heartbeat: copied
// pieces and numbers are cut like formatted ones, and the length counts
// every piece in full.
TEST(BoundedText, CutsEveryKindOfPieceAtTheSameEdge) {
  struct Case {
    size_t size;
    const char *kept;
    bool fits;
  };
  // The most negative long converts exactly.
  const std::string full = "ab" + std::to_string(LONG_MIN) + "x=1";
  const Case cases[] = {
      {full.size() + 1, full.c_str(), true},
      {full.size(), nullptr, false},  // one short: the last byte is cut
      {3, "ab", false},               // the number does not start
      {1, "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buffer(c.size, '#');
    xap::BoundedText text(buffer.data(), buffer.size());
    text.put("ab");
    text.put(LONG_MIN);
    text.append("%s=%d", "x", 1);
    EXPECT_EQ(text.length(), full.size());
    EXPECT_EQ(text.fits(), c.fits);
    const std::string kept =
        c.kept != nullptr ? c.kept : full.substr(0, c.size - 1);
    EXPECT_STREQ(buffer.data(), kept.c_str());
  }
  xap::BoundedText nothing(nullptr, 0);
  nothing.put("ab");
  nothing.put(7L);
  EXPECT_EQ(nothing.length(), 3u);
  EXPECT_FALSE(nothing.fits());
}

}  // namespace
