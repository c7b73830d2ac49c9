// The hop rewrite of a linked bridge: one higher, every other byte as it
// was, and nothing for a datagram without a usable hop in its header.
#include "hop.h"

#include <gtest/gtest.h>

#include <string>

using namespace xapmqtt;

namespace {

std::string header(const std::string &hopLine, const std::string &kind = "xap-header") {
  return kind + "\n{\nv=12\n" + hopLine + "uid=FF00DD00\nclass=test.x\nsource=acme.a.b\n}\n" +
         "body\n{\nhop=7\n}\n";
}

TEST(NextHop, OneHigherAndNothingElseChanged) {
  struct Row {
    std::string in, out;
    int hop;
  } rows[] = {
      {header("hop=1\n"), header("hop=2\n"), 2},
      {header("hop=9\n"), header("hop=10\n"), 10},
      {header("hop=3 \n"), header("hop=4 \n"), 4},  // blanks after it stay
      {header("hop=1\n", "xap-hbeat"), header("hop=2\n", "xap-hbeat"), 2},
      {header("hop=98\n"), header("hop=99\n"), 99},
  };
  for (const Row &row : rows) {
    std::string out = "untouched";
    int hop = 0;
    ASSERT_TRUE(nextHop(row.in, &out, &hop)) << row.in;
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(hop, row.hop) << row.in;
  }
}

TEST(NextHop, NoUsableHopInTheHeaderChangesNothing) {
  for (const std::string &in :
       {header(""), header("hop=0\n"), header("hop=-1\n"), header("hop=x\n"),
        header("hop=1x\n"), header("hop=0x10\n"), header("hop=100\n"),
        header("hop=99999999999999999999\n"), std::string("not a message"),
        std::string(2000, 'a')}) {
    std::string out = "untouched";
    int hop = 0;
    EXPECT_FALSE(nextHop(in, &out, &hop)) << in;
    EXPECT_EQ(out, "untouched");
  }
}

}  // namespace
