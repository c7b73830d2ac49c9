// The log writer: line format, labels and threshold.
#include "support/log_capture.h"
#include "xap/xap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Logs one message from a fixed place, so the prefix is known to the last character. The message
// is passed as an argument of "%s", so a percent sign in it would not be read as a format.
std::string logged(int threshold, int level, const char *message) {
  return xaptest::captureLog(
      [&] { log_write_ex(level, "f.c", 12, "fn", "%s", message); }, threshold);
}

TEST(LogWriter, DefaultThresholdIsErr) { EXPECT_EQ(getLoglevel(), 3); }

// A message is written when its level is not above the threshold: level 3 passes threshold 3,
// level 7 does not. A threshold of -1 silences even level 0.
TEST(LogWriter, LabelsAndThreshold) {
  struct Row {
    int threshold, level;
    const char *expected;
  } rows[] = {
      {3, 7, ""},
      {3, 3, "[err][f.c:12:fn] m\n"},
      {3, 2, "[crt][f.c:12:fn] m\n"},
      {7, 0, "[emg][f.c:12:fn] m\n"},
      {7, 1, "[alr][f.c:12:fn] m\n"},
      {7, 4, "[wrn][f.c:12:fn] m\n"},
      {7, 5, "[ntc][f.c:12:fn] m\n"},
      {7, 6, "[inf][f.c:12:fn] m\n"},
      {7, 7, "[dbg][f.c:12:fn] m\n"},
      {-1, 0, ""},
      {-1, 7, ""},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(logged(r.threshold, r.level, "m"), r.expected)
        << r.threshold << "/" << r.level;
  }
}

TEST(LogWriter, UnknownLevelWarnsThroughTheSameThreshold) {
  const std::string out = logged(9, 9, "m");
  // The first 18 characters end just before the line number in log.cpp, which may change.
  EXPECT_EQ(out.substr(0, 18), "[wrn][xap/log.cpp:");
  EXPECT_NE(out.find(":log_label] unknown log level: 9\n[unk][f.c:12:fn] m\n"),
            std::string::npos)
      << out;
  // Both the message at level 9 and the warning at level 4 are above threshold 3.
  EXPECT_EQ(logged(3, 9, "m"), "");
  // A negative level passes every threshold of 0 or more; its warning
  // stays below the threshold.
  EXPECT_EQ(logged(3, -2, "m"), "[unk][f.c:12:fn] m\n");
}

// The limit applies to the message alone; the prefix and the final newline are still written in
// full.
TEST(LogWriter, LongMessageIsCutTo2047Characters) {
  const std::string message(3000, 'a');
  const std::string out = logged(3, 3, message.c_str());
  EXPECT_EQ(out, "[err][f.c:12:fn] " + std::string(2047, 'a') + "\n");
}

// The writer adds its newline even when the message ends with one, hence the empty line at the
// end.
TEST(LogWriter, MultiLineMessageHasOnePrefix) {
  EXPECT_EQ(logged(7, 7, "Rx xAP packet\nline\n"),
            "[dbg][f.c:12:fn] Rx xAP packet\nline\n\n");
}

}  // namespace
