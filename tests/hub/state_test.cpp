// The state file's text: what a good one gives the registry, in which
// order, and what makes one malformed or stale.
#include "state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  hub::StateContent content;
  std::vector<std::string> restored;  // "port interval ttl", in order
  int entries = 0;
  int counted = 0;
};

// Restores every client except those of port 4000.
Parsed parse(const std::string &text, const char *boot = "b1") {
  Parsed parsed{};
  parsed.content = hub::parseState(
      text, boot,
      [](const hub::SavedClient &saved, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(
            std::to_string(saved.port) + " " + std::to_string(saved.interval) +
            " " + std::to_string(saved.timeToLive));
        return saved.port != 4000;
      },
      &parsed.restored, &parsed.entries, &parsed.counted);
  return parsed;
}

const std::string kHead = "xap-hub registry 1\nboot b1\n";

TEST(HubStateFile, GoodFileRestoresFromTheLastLineToTheFirst) {
  const Parsed p = parse(kHead + "3641 60 100\n4000 30 5\n3640 -1 0\n");
  EXPECT_EQ(p.content, hub::StateContent::kGood);
  EXPECT_EQ(p.restored,
            (std::vector<std::string>{"3640 -1 0", "4000 30 5", "3641 60 100"}));
  EXPECT_EQ(p.entries, 3);
  EXPECT_EQ(p.counted, 2);

  EXPECT_EQ(parse(kHead).content, hub::StateContent::kGood) << "no clients";
  EXPECT_EQ(parse(kHead).entries, 0);
}

TEST(HubStateFile, BootDecidesStalenessOnlyWhenBothAreKnown) {
  const struct {
    const char *written;
    const char *now;
    hub::StateContent content;
  } rows[] = {
      {"b1", "b1", hub::StateContent::kGood},
      {"b0", "b1", hub::StateContent::kStale},
      {"-", "b1", hub::StateContent::kGood},
      {"b0", "-", hub::StateContent::kGood},
  };
  for (const auto &row : rows) {
    const Parsed p = parse(std::string("xap-hub registry 1\nboot ") +
                               row.written + "\n3640 60 100\n",
                           row.now);
    EXPECT_EQ(p.content, row.content) << row.written << " " << row.now;
    EXPECT_EQ(p.restored.size(), row.content == hub::StateContent::kGood ? 1u : 0u);
  }
}

// Nothing of a malformed file reaches the registry, not even its good
// lines before the bad one.
TEST(HubStateFile, MalformedFileRestoresNothing) {
  for (const std::string &text : {
           std::string(""),
           std::string("xap-hub registry 2\nboot b1\n"),
           std::string("xap-hub registry 1\n"),
           std::string("xap-hub registry 1\nboot b1"),
           std::string("xap-hub registry 1\nbooted b1\n"),
           kHead + "3640 60 100",          // no line end
           kHead + "3640 60 100\n\n",      // an empty line
           kHead + "3640 60\n",            // a field missing
           kHead + "3640 60 100 7\n",      // one too many
           kHead + "3640  60 100\n",       // two blanks
           kHead + "3640 60 1x\n",
           kHead + "3640 60 99999999999\n",
           kHead + "0 60 100\n",
           kHead + "65536 60 100\n",
           kHead + "3639 60 100\n",        // the hub's own port
           kHead + "3640 60 100\nx\n",
       }) {
    const Parsed p = parse(text);
    EXPECT_EQ(p.content, hub::StateContent::kMalformed) << '"' << text << '"';
    EXPECT_TRUE(p.restored.empty()) << text;
  }
  EXPECT_EQ(parse(kHead + "65535 60 100\n1 0 -5\n").content,
            hub::StateContent::kGood)
      << "the ends of the port range";
}

}  // namespace
