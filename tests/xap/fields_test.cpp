// The readers of a message's numbers: a heartbeat's fields and a BSC level.
#include "xap/fields.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using xap::Level;
using xap::LevelForm;

// Each accepted text is paired with the form, value, range and share it must give. The share is
// the value divided by the range, so "12.5%" gives 12.5 / 100 = 0.125 and "1.5/3" gives 0.5. A
// plain number has no range: it reports 0 for both range and share instead of a quotient, and it
// may be negative.
TEST(LevelReader, GivesTheFormAFiniteValueAndItsRange) {
  struct Row {
    const char *text;
    LevelForm form;
    double value, range, share;
  } rows[] = {
      {"0", LevelForm::Plain, 0, 0, 0},
      {"576", LevelForm::Plain, 576, 0, 0},
      {"41.5", LevelForm::Plain, 41.5, 0, 0},
      {"-3.25", LevelForm::Plain, -3.25, 0, 0},  // a measured temperature
      {".5", LevelForm::Plain, 0.5, 0, 0},
      {"0.05", LevelForm::Plain, 0.05, 0, 0},
      {"-123456.789", LevelForm::Plain, -123456.789, 0, 0},
      {"1000000000000", LevelForm::Plain, 1e12, 0, 0},
      {"0%", LevelForm::Percent, 0, 100, 0},
      {"50%", LevelForm::Percent, 50, 100, 0.5},
      {"100%", LevelForm::Percent, 100, 100, 1},
      {"12.5%", LevelForm::Percent, 12.5, 100, 0.125},
      {"3/16", LevelForm::Fraction, 3, 16, 3.0 / 16},
      {"16/16", LevelForm::Fraction, 16, 16, 1},
      {"0/1", LevelForm::Fraction, 0, 1, 0},
      {"1.5/3", LevelForm::Fraction, 1.5, 3, 0.5},
  };
  for (const Row &row : rows) {
    Level level;
    // The marker text shows that a successful read leaves the caller's reason alone.
    const char *why = "untouched";
    ASSERT_TRUE(xap::readLevel(row.text, &level, &why)) << row.text << ": " << why;
    EXPECT_STREQ(why, "untouched") << row.text;
    EXPECT_EQ(level.form, row.form) << row.text;
    // Value and range are compared exactly, so 0.05 or -123456.789 must come out as the very
    // double the compiler makes of the same literal. Only the share, being a quotient, is allowed
    // a rounding difference.
    EXPECT_EQ(level.value, row.value) << row.text;
    EXPECT_EQ(level.range, row.range) << row.text;
    EXPECT_DOUBLE_EQ(level.share(), row.share) << row.text;
  }
}

// The reasons also fix which check wins. The form comes first, so "1e400" is refused for its
// exponent and not its size. Size comes before range, so "9223372036854775807/1" is too large and
// not above its range. The size limit itself is allowed: 1000000000000 is accepted in the test
// before this one, while one more is refused here, with either sign.
TEST(LevelReader, RefusesWhatIsNotAFiniteLevelWithinItsRange) {
  // Four hundred nines exceed the largest double, yet the text is a well-formed number, so the
  // reason must be its size. The string has to outlive the table, which keeps only a pointer to
  // its characters.
  const std::string digits(400, '9');
  struct Row {
    const char *text;
    const char *why;
  } rows[] = {
      {"nan", "is not N, N% or N/M"},
      {"NaN%", "is not N, N% or N/M"},
      {"nan/100", "is not N, N% or N/M"},
      {"1/nan", "is not N, N% or N/M"},
      {"inf", "is not N, N% or N/M"},
      {"-infinity", "is not N, N% or N/M"},
      {"1e400", "is not N, N% or N/M"},
      {"1e3", "is not N, N% or N/M"},  // no exponent, even a small one
      {"0x40", "is not N, N% or N/M"},
      {"+5", "is not N, N% or N/M"},
      {" 5", "is not N, N% or N/M"},
      {"5 ", "is not N, N% or N/M"},
      {"5x", "is not N, N% or N/M"},
      {"50%%", "is not N, N% or N/M"},
      {"3/", "is not N, N% or N/M"},
      {"/4", "is not N, N% or N/M"},
      {"3/4/5", "is not N, N% or N/M"},
      {"3/4x", "is not N, N% or N/M"},
      {"", "is not N, N% or N/M"},
      {"-", "is not N, N% or N/M"},
      {"%", "is not N, N% or N/M"},
      {"101%", "is above 100%"},
      {"-1%", "is below 0"},
      {"5/-1", "has a range of 0 or less"},
      {"3/0", "has a range of 0 or less"},
      {"17/16", "is above its range"},
      {"-1/16", "is below 0"},
      {"9223372036854775807/1", "is too large"},
      {"1000000000001", "is too large"},
      {"-1000000000001", "is too large"},
      {digits.c_str(), "is too large"},
  };
  for (const Row &row : rows) {
    Level level;
    level.value = 7;
    // Starting from null makes a refusal that sets no reason fail the comparison below.
    const char *why = nullptr;
    EXPECT_FALSE(xap::readLevel(row.text, &level, &why)) << row.text;
    EXPECT_STREQ(why, row.why) << row.text;
    EXPECT_EQ(level.value, 7) << row.text;  // left alone
  }
  Level level;
  EXPECT_FALSE(xap::readLevel("nan", &level));  // without a reason asked for
}

// A level not known, as BSC infos and events carry it: "?" or "?/M" with
// the range it would have.
TEST(LevelReader, ReadsTheUnknownLevelAndItsRange) {
  // The range counts only where the text is accepted. A known level such as "3/16" is refused, so
  // a caller has to try the other reader for it.
  struct Row {
    const char *text;
    bool unknown;
    double range;
  } rows[] = {
      {"?", true, 0},       {"?/255", true, 255}, {"?/16", true, 16},
      {"?/0", false, 0},    {"?/-1", false, 0},   {"?/nan", false, 0},
      {"?/inf", false, 0},  {"?/", false, 0},     {"??", false, 0},
      {"?%", false, 0},     {"? /255", false, 0}, {"3/16", false, 0},
      {"?/255 ", false, 0}, {"", false, 0},
  };
  for (const Row &row : rows) {
    // The marker is -1 because 0 is a real result, the range of a bare "?".
    double range = -1;
    EXPECT_EQ(xap::readUnknownLevel(row.text, &range), row.unknown) << row.text;
    EXPECT_EQ(range, row.unknown ? row.range : -1) << row.text;  // else left alone
  }
}

// Block names as BSC writes them: unnumbered, or numbered when a message
// repeats them, in any case.
TEST(BscBlocks, AreTheNameOrTheNameNumberedInAnyCase) {
  // Any run of digits serves as the number, "0" and "12" included.
  for (const char *block : {"output.state", "Output.State", "output.state.1",
                            "OUTPUT.STATE.12", "output.state.0"})
    EXPECT_TRUE(xap::isBscBlock(block, "output.state")) << block;
  // Sharing a prefix is not enough: after the name the text must end, or go on with one dot and
  // then digits up to the end. "output.states" and "output.state.1a" each break that rule.
  for (const char *block :
       {"output.state.", "output.state.x", "output.state.1a", "output.states",
        "output.stat", "input.state", "output.state.-1", "output.state..1", ""})
    EXPECT_FALSE(xap::isBscBlock(block, "output.state")) << block;
}

// Each heartbeat field within its bounds, as a whole decimal number only,
// and a BSC ID in its two hex digits.
TEST(FieldReaders, TakeWholeNumbersWithinTheirBounds) {
  using Reader = bool (*)(const char *, long *) noexcept;
  // The four readers share one signature, so a single table can drive them all through a function
  // pointer. The pointer type includes noexcept, so a reader that loses it no longer compiles
  // here.
  struct Row {
    Reader read;
    const char *text;
    // Zero can stand for refusal because no reader accepts it: "0" and "00" are themselves
    // refused. The rows probe both edges of a field, such as 86400 and 86401 for the interval or
    // 99 and 100 for the hop. The port 4294970935 would pass as 3639 if it were cut to 32 bits
    // before the check.
    long expected;  // 0: refused
  } rows[] = {
      {xap::readInterval, "60", 60},
      {xap::readInterval, "1", 1},
      {xap::readInterval, "86400", 86400},
      {xap::readInterval, "86401", 0},
      {xap::readInterval, "0", 0},
      {xap::readInterval, "-60", 0},
      {xap::readInterval, "60s", 0},
      {xap::readInterval, "60 ", 0},
      {xap::readInterval, "+60", 0},
      {xap::readInterval, "0x3c", 0},
      {xap::readInterval, "6e1", 0},
      {xap::readInterval, "60.0", 0},
      {xap::readInterval, "nan", 0},
      {xap::readInterval, "9223372036854775808", 0},
      {xap::readInterval, "", 0},
      {xap::readInterval, nullptr, 0},
      {xap::readHop, "1", 1},
      {xap::readHop, "99", 99},
      {xap::readHop, "100", 0},
      {xap::readHop, "0", 0},
      {xap::readHop, "x", 0},
      {xap::readPort, "3639", 3639},
      {xap::readPort, "65535", 65535},
      {xap::readPort, "65536", 0},
      {xap::readPort, "0", 0},
      {xap::readPort, "-1", 0},
      {xap::readPort, "4294970935", 0},  // 3639 more than 2^32
      {xap::readBscId, "01", 1},
      {xap::readBscId, "7", 7},
      {xap::readBscId, "fF", 255},
      {xap::readBscId, "00", 0},
      {xap::readBscId, "100", 0},
      {xap::readBscId, "*", 0},
      {xap::readBscId, "0x1", 0},
      {xap::readBscId, "-1", 0},
      {xap::readBscId, " 1", 0},
      {xap::readBscId, "", 0},
  };
  for (const Row &row : rows) {
    // No accepted value is negative, so finding -7 afterwards proves that a refused text wrote
    // nothing.
    long value = -7;
    const bool read = row.read(row.text, &value);
    const char *shown = row.text != nullptr ? row.text : "(null)";
    EXPECT_EQ(read, row.expected != 0) << shown;
    EXPECT_EQ(value, read ? row.expected : -7) << shown;
  }
}

}  // namespace
