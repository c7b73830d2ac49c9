// Message writer, fillShortXap and the normaliser.
#include <string>
#include <vector>

#include "message_fixture.h"

namespace {

// Parses literal messages and checks what is written back from the element table: plain, without a
// named section, completed by fillShortXap, or lowered by the normaliser. The parser's quirks
// therefore show in the expected texts. The context tests use gXAP->lastMessage or the identity
// that EndpointTest sets up, so that fixture must have run before them.
const char kExample[] =
    "xap-header\n{\nv=12\nhop=1\nclass=xapbsc.event\n}\n"
    "xapbsc.event\n{\nstate=on\n}\n";

std::string written(ParsedMessage &msg, const char *without = nullptr) {
  char buffer[4 * XAP_DATA_LEN];
  const int n =
      parsedMsgToRawWithoutSectionF(&msg, buffer, sizeof buffer, without);
  // The writer reports the full length, so equality with strlen proves that nothing was cut.
  EXPECT_EQ(n, static_cast<int>(strlen(buffer)));
  return buffer;
}

TEST(Writer, WritesBlocksInTableOrder) {
  struct Case {
    const char *name;
    const char *text;
    const char *without;
    const char *expected;
  };
  // Blocks are kept apart even when neighbours share a name, also when the block between them is
  // left out. The name to leave out ignores case and applies to every block that bears it, not
  // just the first. If nothing remains, the result is an empty string.
  const Case cases[] = {
      {"round trip", kExample, nullptr, kExample},
      {"blocks of one name that follow each other stay two blocks",
       "b\n{\nk=1\n}\nb\n{\nk=2\n}\n", nullptr, "b\n{\nk=1\n}\nb\n{\nk=2\n}\n"},
      {"block without pairs", "a\n{\n}\nb\n{\nk=v\n}\n", nullptr,
       "a\n{\n}\nb\n{\nk=v\n}\n"},
      {"parsed spacing is written as it was kept", "b {\n  k = v \n}\n",
       nullptr, "b \n{\nk =v \n}\n"},
      {"every block of the name is left out, whatever its case",
       "xap-header\n{\nv=12\n}\nb\n{\nk=v\n}\nXAP-HEADER\n{\nhop=1\n}\n"
       "c\n{\n}\n",
       "Xap-Header", "b\n{\nk=v\n}\nc\n{\n}\n"},
      {"leaving out a block between two of one name keeps them apart",
       "b\n{\nk=1\n}\nx\n{\nk=2\n}\nb\n{\nk=3\n}\n", "x",
       "b\n{\nk=1\n}\nb\n{\nk=3\n}\n"},
      {"header left out", kExample, "xap-header",
       "xapbsc.event\n{\nstate=on\n}\n"},
      {"all elements left out", "a\n{\nk=v\n}\n", "A", ""},
      {"no elements", "no message here", nullptr, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMessage msg;
    parseText(msg, c.text);
    EXPECT_EQ(written(msg, c.without), c.expected);
  }
}

TEST(Writer, CutsToTheBufferAndReportsTheFullLength) {
  ParsedMessage msg;
  parseText(msg, kExample);
  const std::string full = kExample;
  // The sizes run from no room at all to two bytes more than the text. The full length plus one is
  // the first size that holds everything with its terminator.
  for (size_t size = 0; size <= full.size() + 2; ++size) {
    SCOPED_TRACE(size);
    std::vector<char> buffer(full.size() + 8, '#');
    EXPECT_EQ(parsedMsgToRawF(&msg, buffer.data(), static_cast<int>(size)),
              static_cast<int>(full.size()));
    // With size 0 not even a terminator is written, so the buffer cannot be read as a string.
    if (size > 0) {
      EXPECT_EQ(std::string(buffer.data()),
                full.substr(0, std::min(size - 1, full.size())));
    }
    // Every byte from size on must still hold its filler, which catches a terminator placed one
    // too far.
    for (size_t i = size; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], '#') << "byte " << i << " written";
    }
  }
}

using ContextWriter = EndpointTest;

TEST_F(ContextWriter, WritesLastMessage) {
  receive(kExample);
  char buffer[XAP_DATA_LEN];
  EXPECT_EQ(parsedMsgToRaw(buffer, sizeof buffer),
            static_cast<int>(strlen(kExample)));
  EXPECT_STREQ(buffer, kExample);
  // The same message is written a second time, so the first call must have left the table and its
  // texts intact.
  parsedMsgToRawWithoutSection(buffer, sizeof buffer, "XAP-HEADER");
  EXPECT_STREQ(buffer, "xapbsc.event\n{\nstate=on\n}\n");
}

// fillShortXap ----------------------------------------------------------

class FillShortXap : public EndpointTest {
 protected:
  // The result as a std::string; frees it. "<null>" for a null result.
  static std::string fill(const std::string &shortMsg) {
    char *full = fillShortXap(shortMsg.c_str());
    // Null is dealt with first, since a std::string cannot be built from it; a real result is
    // copied before it is freed.
    if (full == nullptr) return "<null>";
    std::string out = full;
    free(full);
    return out;
  }
  // Builds the header in the exact order fillShortXap writes it. The uid and source repeat the
  // values from EndpointTest::SetUp and must change with them. Without a target the whole line is
  // missing, not just its value.
  static std::string header(const char *cls, const char *target = nullptr) {
    std::string h = "xap-header\n{\nv=12\nhop=1\nuid=FF123400\nclass=";
    h += cls;
    h += "\nsource=acme.unit.test\n";
    if (target) h += std::string("target=") + target + "\n";
    return h + "}\n";
  }
};

TEST_F(FillShortXap, CompletesTheHeader) {
  struct Case {
    const char *name;
    std::string shortMsg;
    std::string expected;
  };
  const std::string body = "xapbsc.cmd\n{\nstate=On\n}\n";
  // Only class and target are taken over from the short header, with the case of their values
  // kept; v=13 and hop=4 give way to 12 and 1. A second header block is dropped as well, so its
  // x=y does not reach the result.
  const Case cases[] = {
      {"class and target",
       "xap-header\n{\nclass=xapbsc.cmd\ntarget=vendor.device.instance:lamp\n"
       "}\n" +
           body,
       header("xapbsc.cmd", "vendor.device.instance:lamp") + body},
      {"class without target", "xap-header\n{\nclass=xapbsc.cmd\n}\n" + body,
       header("xapbsc.cmd") + body},
      {"own uid, source, v and hop replace the short header's",
       "xap-header\n{\nv=13\nhop=4\nuid=FF999900\nsource=other.dev.x\n"
       "Class=XapBsc.Cmd\nTARGET=A.B.C\n}\n" +
           body,
       header("XapBsc.Cmd", "A.B.C") + body},
      {"header found and left out whatever its case",
       "XAP-Header\n{\nclass=c.d\n}\nb\n{\nk=v\n}\nxap-header\n{\nx=y\n}\n",
       header("c.d") + "b\n{\nk=v\n}\n"},
      {"header alone", "xap-header\n{\nclass=c.d\n}", header("c.d")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill(c.shortMsg), c.expected);
  }
}

// A class in another block does not count, as the second text shows; it must stand in the header.
TEST_F(FillShortXap, WithoutClassLogsAndReturnsNull) {
  const char *cases[] = {
      "xap-header\n{\ntarget=a.b.c\n}\nb\n{\nk=v\n}\n",
      "b\n{\nclass=a.b\n}\n",
      "xap-header\n{\n}\n",
      "",
  };
  for (const char *shortMsg : cases) {
    SCOPED_TRACE(shortMsg);
    std::string result;
    const std::string log = captureLog([&] { result = fill(shortMsg); });
    EXPECT_EQ(result, "<null>");
    EXPECT_NE(log.find("[err][xap/tx.cpp:"), std::string::npos) << log;
    EXPECT_NE(log.find(":fillShortXap] Missing mandatory class element\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(FillShortXap, CutsAnOverlongResultTo1499Bytes) {
  std::string body = "b\n{\n";
  for (int i = 0; i < 60; ++i) {
    body += "key" + std::to_string(i) + "=" + std::string(20, 'v') + "\n";
  }
  body += "}\n";
  const std::string full =
      fill("xap-header\n{\nclass=c.d\n}\n" + body.substr(0, 1470));
  EXPECT_EQ(full.size(), static_cast<size_t>(XAP_DATA_LEN - 1));
  // Comparing only as many bytes as were returned checks that the result is a true beginning of
  // the full message.
  EXPECT_EQ((header("c.d") + body).compare(0, full.size(), full), 0);
}

TEST_F(FillShortXap, SurvivesIdentityTextsLongerThanTheBuffer) {
  // The fixture's TearDown frees sourceAddr, so the replacement must come from strdup too.
  free(gXAP->sourceAddr);
  gXAP->sourceAddr = strdup(std::string(3 * XAP_DATA_LEN, 's').c_str());
  const std::string full = fill("xap-header\n{\nclass=c.d\ntarget=t.u\n}\n");
  EXPECT_EQ(full.size(), static_cast<size_t>(XAP_DATA_LEN - 1));
  // The source is written before the target and alone exceeds the buffer, so the target falls
  // behind the cut.
  EXPECT_EQ(full.find("target"), std::string::npos);
}

TEST_F(FillShortXap, ReadsOnlyTheFirst1499BytesOfALongShortText) {
  // The 1499th byte starts the key "lost", which the cut leaves open.
  const std::string head = "xap-header\n{\nclass=c.d\npad=";
  const std::string tail = "\n}\nb\n{\nk=v\n";
  const std::string shortMsg =
      head + std::string(XAP_DATA_LEN - 2 - head.size() - tail.size(), 'p') +
      tail + "lost=x\n}\n";
  ASSERT_GT(shortMsg.size(), static_cast<size_t>(XAP_DATA_LEN));
  EXPECT_EQ(fill(shortMsg), header("c.d") + "b\n{\nk=v\n}\n");
}

// Normaliser ----------------------------------------------------------

TEST(Normaliser, LowersNamesKeysAddressesAndBscStates) {
  struct Case {
    const char *name;
    const char *text;
    const char *expected;
  };
  // Rows run in order on purpose: a row without an xapbsc class follows
  // one with it, so a flag kept from the previous call shows.
  const Case cases[] = {
      {"xapbsc class lowers later states",
       "XAP-Header\n{\nV=12\nUID=FF00AB00\nClass=XAPBSC.Event\n"
       "Source=VENDOR.Dev.X\nTarget=A.B:C\n}\nXapBsc.Event\n{\nSTATE=ON\n"
       "Level=HIGH\n}\nOther\n{\nState=Off\n}\n",
       "xap-header\n{\nv=12\nuid=FF00AB00\nclass=xapbsc.event\n"
       "source=vendor.dev.x\ntarget=a.b:c\n}\nxapbsc.event\n{\nstate=on\n"
       "level=HIGH\n}\nother\n{\nstate=off\n}\n"},
      {"other class keeps states",
       "xap-header\n{\nclass=Vendor.Thing\n}\nb\n{\nstate=ON\n}\n",
       "xap-header\n{\nclass=vendor.thing\n}\nb\n{\nstate=ON\n}\n"},
      {"a state before the class keeps its case, one after it is lowered",
       "xap-header\n{\nstate=ON\nclass=xapbsc.cmd\nstate=ON\n}\n",
       "xap-header\n{\nstate=ON\nclass=xapbsc.cmd\nstate=on\n}\n"},
      {"each of the three classes",
       "xap-header\n{\nclass=xapbsc.info\n}\nb\n{\nstate=ON\n}\n",
       "xap-header\n{\nclass=xapbsc.info\n}\nb\n{\nstate=on\n}\n"},
      {"xapbsc.query is not one of them",
       "xap-header\n{\nclass=xapbsc.query\n}\nb\n{\nstate=ON\n}\n",
       "xap-header\n{\nclass=xapbsc.query\n}\nb\n{\nstate=ON\n}\n"},
      {"class outside the header is an ordinary value",
       "Other\n{\nClass=XAPBSC.CMD\nSource=A.B\n}\nb\n{\nState=ON\n}\n",
       "other\n{\nclass=XAPBSC.CMD\nsource=A.B\n}\nb\n{\nstate=ON\n}\n"},
      {"blocks without pairs only have their names lowered",
       "XAP-HEADER\n{\n}\nBlk\n{\n}\n", "xap-header\n{\n}\nblk\n{\n}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMessage msg;
    parseText(msg, c.text);
    // The texts are changed in place, so the writer afterwards reads the lowered message from the
    // same record.
    xapLowerMessageF(&msg);
    EXPECT_EQ(written(msg), c.expected);
  }
}

using ContextNormaliser = EndpointTest;

TEST_F(ContextNormaliser, LowersLastMessage) {
  receive("XAP-HEADER\n{\nCLASS=XAPBSC.CMD\n}\nX\n{\nSTATE=ON\n}\n");
  xapLowerMessage();
  EXPECT_STREQ(xapGetValue("x", "state"), "on");
  // Look-ups ignore case and would find the section either way, so its name is read straight from
  // the table.
  EXPECT_STREQ(gXAP->lastMessage.elements[0].section, "xap-header");
}

TEST(LowerString, ChangesOnlyAsciiLettersInPlace) {
  // The characters @ and [ border A to Z, and ` and { border a to z, so a range that is off by one
  // shows. The space after \xe4 ends the escape, which would otherwise take in the digits. An
  // array is needed because the text is changed in place.
  char text[] = "AbZ@[`{^~\xc4\xe4 09";
  EXPECT_EQ(xapLowerString(text), text);
  EXPECT_STREQ(text, "abz@[`{^~\xc4\xe4 09");
  EXPECT_EQ(xapLowerString(nullptr), nullptr);
}

}  // namespace
