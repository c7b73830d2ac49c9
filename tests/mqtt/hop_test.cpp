// The hop rewrite of a linked bridge, as the link makes it (readHeader,
// then withHop): one higher, every other byte as it was, and no usable
// hop read from a datagram without one in its header.
#include "hop.h"

#include <gtest/gtest.h>

#include <string>

using namespace xapmqtt;

namespace {

std::string header(const std::string &hopLine, const std::string &kind = "xap-header") {
  return kind + "\n{\nv=12\n" + hopLine + "uid=FF00DD00\nclass=test.x\nsource=acme.a.b\n}\n" +
         "body\n{\nhop=7\n}\n";
}

TEST(HopRewrite, OneHigherAndNothingElseChanged) {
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
    const DatagramHeader read = readHeader(row.in);
    ASSERT_EQ(read.hop, row.hop - 1) << row.in;
    EXPECT_EQ(withHop(row.in, read, read.hop + 1), row.out);
  }
}

TEST(HopRewrite, NoUsableHopInTheHeaderIsRead) {
  for (const std::string &in :
       {header(""), header("hop=0\n"), header("hop=-1\n"), header("hop=x\n"),
        header("hop=1x\n"), header("hop=0x10\n"), header("hop=100\n"),
        header("hop=99999999999999999999\n"), std::string("not a message"),
        std::string(2000, 'a')}) {
    EXPECT_EQ(readHeader(in).hop, 0) << in;
  }
}

}  // namespace
