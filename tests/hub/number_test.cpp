// The hub's one reader of numbers in text.
#include "number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Unlike leadingInt, parseWhole refuses blanks, a plus sign and trailing text. The largest int
// passes and one more, 2147483648, fails.
TEST(HubNumber, WholeNumberIsDigitsAloneInRange) {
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
    EXPECT_EQ(hub::parseWhole(row.text, &value), row.ok) << row.text;
    EXPECT_EQ(value, row.value) << row.text;
  }
  // Starting from 5 shows that a refused text writes nothing, which the zeros in the table could
  // not show. A minus sign is refused for an unsigned target, not wrapped round, and a null text
  // is refused too.
  std::uint64_t unsignedValue = 5;
  EXPECT_FALSE(hub::parseWhole("-1", &unsignedValue));
  EXPECT_EQ(unsignedValue, 5u) << "left as it was";
  EXPECT_FALSE(hub::parseWhole(static_cast<const char *>(nullptr), &unsignedValue));
}

// As atoi wherever atoi's result is defined; the int limits beyond.
TEST(HubNumber, LeadingNumberReadsAsAtoiAndStopsAtTheLimits) {
  for (const char *text : {"0", "60", " \t\n60", "+5", "-5", "12x", "x12", "",
                           "-", "+-5", "-+5", "007", "2147483647",
                           "-2147483648", " -0", "3.5"})
    EXPECT_EQ(hub::leadingInt(text), std::atoi(text)) << '"' << text << '"';
  // These lie outside int, where atoi has no defined result to compare with, so the limits are
  // written out.
  EXPECT_EQ(hub::leadingInt("2147483648"), INT_MAX);
  EXPECT_EQ(hub::leadingInt("99999999999999999999999"), INT_MAX);
  EXPECT_EQ(hub::leadingInt("-2147483649"), INT_MIN);
  EXPECT_EQ(hub::leadingInt("-99999999999999999999999"), INT_MIN);
}

}  // namespace
