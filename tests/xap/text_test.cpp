// The text layer's bounded builder.
#include "xap/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdint>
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

// The two rules of the one number reader: as programs write numbers
// (whole, digits alone) and as people do (leading, as atoi).
TEST(TextNumber, WholeNumberIsDigitsAloneInRange) {
  const struct {
    const char *text;
    bool ok;
    int value;
  } rows[] = {
      {"0", true, 0},          {"3639", true, 3639},
      {"-7", true, -7},        {"2147483647", true, INT_MAX},
      {"2147483648", false, 0}, {"", false, 0},
      {"12x", false, 0},       {" 1", false, 0},
      {"+1", false, 0},        {"1 ", false, 0},
  };
  for (const auto &row : rows) {
    int value = 0;
    EXPECT_EQ(xap::parseWhole(row.text, &value), row.ok) << row.text;
    EXPECT_EQ(value, row.value) << row.text;
  }
  std::uint64_t unsignedValue = 5;
  EXPECT_FALSE(xap::parseWhole("-1", &unsignedValue));
  EXPECT_EQ(unsignedValue, 5u) << "left as it was";
  EXPECT_FALSE(xap::parseWhole(static_cast<const char *>(nullptr), &unsignedValue));
}

}  // namespace
