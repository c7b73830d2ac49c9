// Parser, look-ups and message types.
#include <string>
#include <vector>

#include "message_fixture.h"

namespace {

// Runs literal texts through the parser and checks the element table it leaves in a ParsedMessage,
// then the look-ups, value comparison and type decision that read that table. Most tests fill a
// record with parseText and flatten it with elementsOf. Those about length limits set raw and
// rawLength by hand, because parseText would cut the text and set a matching length. The last test
// takes the same route through gXAP->lastMessage.
const char kExample[] =
    "xap-header\n{\nv=12\nhop=1\nclass=xapbsc.event\n}\n"
    "xapbsc.event\n{\nstate=on\n}\n";

// One element as "section|key|value", absent parts as <null>.
std::vector<std::string> elementsOf(const ParsedMessage &msg) {
  // A block without pairs has a null key and value, and a std::string must not be built from a
  // null pointer.
  auto text = [](const char *s) { return s ? std::string(s) : "<null>"; };
  std::vector<std::string> out;
  for (int i = 0; i < msg.elementCount; ++i) {
    const MessageElement &e = msg.elements[i];
    out.push_back(text(e.section) + "|" + text(e.key) + "|" + text(e.value));
  }
  return out;
}

// Numbering starts at first, so two calls can continue one series: pairs(0, 100) ends with k99 and
// pairs(100, 100) goes on with k100. The last key kept then tells how many pairs were stored.
std::string pairs(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    text += "k" + std::to_string(i) + "=v\n";
  }
  return text;
}

// The size of elements is also the return value expected from the parser, so a row needs no
// separate count.
struct ParseCase {
  const char *name;
  std::string text;
  std::vector<std::string> elements;
};

// A value is stored when its line break is reached, which is why "k=v" at the very end yields
// nothing. A line break does not end a value that has not started: in "k=\n}\n" the brace becomes
// the value's first character and the next line break ends it. The high-byte row is split into two
// literals because b is a hex digit and would otherwise be read as part of \xff.
const ParseCase kParseCases[] = {
    {"example message",
     kExample,
     {"xap-header|v|12", "xap-header|hop|1", "xap-header|class|xapbsc.event",
      "xapbsc.event|state|on"}},
    {"block with nothing between its braces",
     "blk\n{\n}\n",
     {"blk|<null>|<null>"}},
    {"pair count restarts with each block",
     "a\n{\nk=v\n}\nb\n{\n}\n",
     {"a|k|v", "b|<null>|<null>"}},
    {"value at the very end is not stored", "b\n{\nk=v", {}},
    {"key open at the end is not stored", "b\n{\nk", {}},
    {"closing brace as the last byte closes the block",
     "a\n{\nk=v\n}b\n{\n}",
     {"a|k|v", "b|<null>|<null>"}},
    {"carriage return and line feed",
     "xap-header\r\n{\r\nv=12\r\nhop=1\r\n}\r\n",
     {"xap-header|v|12", "xap-header|hop|1"}},
    {"spaces around the equals sign stay on the key and the value",
     "b\n{\nlevel = 5 \n}\n",
     {"b|level |5 "}},
    {"leading spaces and tabs are skipped",
     "b\n{\n \t k=  v w\n}\n",
     {"b|k|v w"}},
    {"space before the brace stays in the block name",
     "blk {\nk=v\n}\n",
     {"blk |k|v"}},
    {"value may hold equals signs and braces",
     "b\n{\nk=x=y} z\n}\n",
     {"b|k|x=y} z"}},
    {"key ended by a line break takes the next visible text",
     "b\n{\nkey\n\n  value\n}\n",
     {"b|key|value"}},
    {"empty value takes the closing brace", "b\n{\nk=\n}\n", {"b|k|}"}},
    {"block without closing brace keeps its pairs", "b\n{\nk=v\n", {"b|k|v"}},
    {"block without pairs and braces closing yields nothing", "b\n{\n", {}},
    {"brace while seeking a block starts the name",
     "{x{\nk=v\n}\n",
     {"{x|k|v"}},
    {"closing brace and spaces inside a block name",
     "a}b c\n{\n}\n",
     {"a}b c|<null>|<null>"}},
    {"high bytes are skipped while seeking but kept inside",
     "\x80\xff"
     "b\x80\n{\n\x80k\xe4=\xffv\x80\n}\n",
     {"b\x80|k\xe4|v\x80"}},
    {"text without braces", "no braces at all\nk=v\n", {}},
    {"empty text", "", {}},
};

TEST(Parser, FollowsTheStateTable) {
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.name);
    ParsedMessage msg;
    EXPECT_EQ(parseText(msg, c.text), static_cast<int>(c.elements.size()));
    EXPECT_EQ(elementsOf(msg), c.elements);
  }
}

// Elements hold pointers into raw, not copies, so they are good only as long as the record is and
// its raw text is not overwritten. Equal section pointers mean the same block, which a comparison
// of names could not tell when two blocks share one.
TEST(Parser, ElementsPointIntoTheRecordAndShareOneSectionPerBlock) {
  ParsedMessage msg;
  ASSERT_EQ(parseText(msg, "b\n{\nk=1\nj=2\n}\nb\n{\nk=3\n}\n"), 3);
  EXPECT_EQ(msg.elements[0].section, msg.elements[1].section);
  // Same name, another block: another pointer.
  EXPECT_NE(msg.elements[1].section, msg.elements[2].section);
  for (int i = 0; i < msg.elementCount; ++i) {
    for (const char *p : {msg.elements[i].section, msg.elements[i].key,
                          msg.elements[i].value}) {
      EXPECT_GE(p, msg.raw);
      EXPECT_LT(p, msg.raw + sizeof msg.raw);
    }
  }
}

TEST(Parser, ExaminesRawLengthBytesAtMost) {
  ParsedMessage msg;
  strcpy(msg.raw, "b\n{\nk=v\n}\n");
  // The line break after v has index 7. Seven bytes cover indexes 0 to 6 and leave the value open;
  // eight include the break and store the pair.
  msg.rawLength = 7;  // ends just before the line break after v
  EXPECT_EQ(parseMsgF(&msg), 0);
  // The text is copied afresh because parsing ends keys and values with terminators inside raw, so
  // a parsed buffer no longer holds the original message.
  strcpy(msg.raw, "b\n{\nk=v\n}\n");
  msg.rawLength = 8;
  EXPECT_EQ(parseMsgF(&msg), 1);
  msg.rawLength = 0;
  EXPECT_EQ(parseMsgF(&msg), 0);
  strcpy(msg.raw, "b\n{\nk=v\n}\n");
  msg.rawLength = -1;  // a failed receive
  EXPECT_EQ(parseMsgF(&msg), 0);
}

TEST(Parser, ExaminesNoMoreThan1500Bytes) {
  // A value that runs up to the byte at index end, where a line break
  // stands; rawLength claims far more than the buffer.
  auto parseValueEndingAt = [](size_t end) {
    // With end at 1499 the line break is the 1500th byte and still counts; with end at 1500 it is
    // one byte too far and the value stays open. The record's raw must therefore have room for an
    // index of XAP_DATA_LEN.
    ParsedMessage msg;
    const std::string head = "b\n{\nk=";
    memcpy(msg.raw, head.data(), head.size());
    memset(msg.raw + head.size(), 'v', end - head.size());
    msg.raw[end] = '\n';
    msg.rawLength = 4000;
    return parseMsgF(&msg);
  };
  EXPECT_EQ(parseValueEndingAt(XAP_DATA_LEN - 1), 1);
  EXPECT_EQ(parseValueEndingAt(XAP_DATA_LEN), 0);
}

// The match starts after the source line number, so moving code within the parser's file does not
// break the test.
const char kDropNotice[] = ":parseMsgF] Dropping key/section pairs\n";

// The notice comes when the 150th element is stored, even if no further pair follows, as the row
// with exactly 150 pairs shows; 149 stay silent. In the two-block row, a gives 100 elements and b
// the remaining 50, k100 to k149.
TEST(Parser, KeepsAtMost150ElementsAndLogsWhenTheTableFills) {
  struct LimitCase {
    const char *name;
    std::string text;
    int count;
    bool notice;
    const char *last;  // the last element kept
  };
  const LimitCase cases[] = {
      {"149 pairs", "b\n{\n" + pairs(0, 149) + "}\n", 149, false, "b|k148|v"},
      {"exactly 150 pairs", "b\n{\n" + pairs(0, 150), 150, true, "b|k149|v"},
      {"200 pairs keep the first 150", "b\n{\n" + pairs(0, 200) + "}\n", 150,
       true, "b|k149|v"},
      {"150 pairs in two blocks",
       "a\n{\n" + pairs(0, 100) + "}\nb\n{\n" + pairs(100, 100) + "}\n", 150,
       true, "b|k149|v"},
      // A block without pairs fills the table as a pair does, and the rest
      // of the text is ignored the same way.
      {"149 pairs and a block without pairs",
       "b\n{\n" + pairs(0, 149) + "}\ne\n{\n}\nc\n{\nk=v\n}\n", 150, true,
       "e|<null>|<null>"},
      {"150 pairs and a block without pairs",
       "b\n{\n" + pairs(0, 150) + "}\ne\n{\n}\n", 150, true, "b|k149|v"},
  };
  for (const LimitCase &c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMessage msg;
    // parseText would silently cut a longer text, and the count would then show that cut instead
    // of the table's limit. The 200 pairs take 50 + 540 + 700 = 1290 bytes, so they fit.
    ASSERT_LT(c.text.size(), static_cast<size_t>(XAP_DATA_LEN));
    const std::string log = captureLog([&] { parseText(msg, c.text); });
    EXPECT_EQ(msg.elementCount, c.count);
    EXPECT_EQ(elementsOf(msg).back(), c.last);
    if (c.notice) {
      // rfind with position 0 matches only at the start, so nothing may be logged ahead of the
      // notice.
      EXPECT_EQ(log.rfind("[ntc][xap/parse.cpp:", 0), 0u) << log;
      EXPECT_NE(log.find(kDropNotice), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// One message serves all look-ups: mixed-case names, a repeated class key, a block without pairs,
// a block name ending in a space, and a value whose case must survive.
class LookUp : public testing::Test {
 protected:
  void SetUp() override {
    parseText(msg,
              "XAP-Header\n{\nClass=xapbsc.cmd\nv=12\nclass=second\n}\n"
              "empty\n{\n}\nspaced {\nk=v\n}\nb\n{\nk=Mixed Case\n}\n");
  }
  ParsedMessage msg;
};

TEST_F(LookUp, IgnoresCaseAndTakesTheFirstMatch) {
  EXPECT_STREQ(xapGetValueF(&msg, "xap-header", "class"), "xapbsc.cmd");
  EXPECT_STREQ(xapGetValueF(&msg, "XAP-HEADER", "CLASS"), "xapbsc.cmd");
  EXPECT_STREQ(xapGetValueF(&msg, "B", "K"), "Mixed Case");
}

TEST_F(LookUp, ReturnsNullWhenNothingMatches) {
  EXPECT_EQ(xapGetValueF(&msg, "xap-header", "target"), nullptr);
  EXPECT_EQ(xapGetValueF(&msg, "nosuch", "class"), nullptr);
  // The only element of this block has a null key, which a look-up with a key must pass over
  // without comparing.
  EXPECT_EQ(xapGetValueF(&msg, "empty", "k"), nullptr);
  EXPECT_EQ(xapGetValueF(&msg, "spaced", "k"), nullptr);
  EXPECT_STREQ(xapGetValueF(&msg, "spaced ", "k"), "v");
}

TEST_F(LookUp, KeylessLookUpFindsOnlyABlockWithoutPairs) {
  // EXPECT_EQ on char pointers compares addresses, so the result is checked as a marker and not as
  // text.
  EXPECT_EQ(xapGetValueF(&msg, "EMPTY", nullptr), XAP_FILTER_ANY);
  EXPECT_EQ(xapGetValueF(&msg, "xap-header", nullptr), nullptr);
  EXPECT_EQ(xapGetValueF(&msg, "nosuch", nullptr), nullptr);
}

TEST_F(LookUp, LogsTheQuestionAndTheValueFoundAtDbg) {
  const std::string log = captureLog([&] {
    xapGetValueF(&msg, "b", "k");
    xapGetValueF(&msg, "empty", nullptr);
    xapGetValueF(&msg, "nosuch", "k");
  });
  const char *expected[] = {
      ":xapGetValueF] section=b key=k\n",
      ":xapGetValueF] found value=Mixed Case\n",
      ":xapGetValueF] section=empty key=(none)\n",
      ":xapGetValueF] found value=(none)\n",
      ":xapGetValueF] section=nosuch key=k\n",
  };
  size_t at = 0;
  for (const char *line : expected) {
    // Each search starts where the previous line was found, so the lines must appear in this
    // order, though others may stand between them.
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in\n" << log;
  }
  // A look-up that fails logs its question but no found line after it.
  EXPECT_EQ(log.find("found", log.find("nosuch")), std::string::npos);
}

TEST_F(LookUp, IsValueComparesOnlyAsciiLettersWithoutCase) {
  struct Case {
    const char *stored;
    const char *expected;
    int result;
  };
  // The pairs @ and `, [ and {, ^ and ~, and the two high bytes differ only in bit 0x20, just as
  // upper and lower case letters do. Folding that bit without checking for a letter would make
  // them equal. The rows with "on " and "o" show that the whole length must match.
  const Case cases[] = {
      {"On", "oN", 1},       {"on", "on ", 0}, {"on", "o", 0},
      {"@", "`", 0},         {"[", "{", 0},    {"\xc4", "\xe4", 0},
      {"Z\xc4", "z\xc4", 1}, {"^", "~", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    ParsedMessage m;
    parseText(m, std::string("b\n{\nk=") + c.stored + "\n}\n");
    EXPECT_EQ(xapIsValueF(&m, "b", "k", c.expected), c.result);
  }
  EXPECT_EQ(xapIsValueF(&msg, "b", "missing", "x"), 0);
}

TEST(MessageType, IsDecidedByTheFirstBlockName) {
  struct Case {
    const char *text;
    int type;
  };
  // The whole name has to match apart from case: xap-headers is too long, and "xap-hbeat {" keeps
  // its space in the name. A heartbeat block in second place does not count.
  const Case cases[] = {
      {"XAP-HBEAT\n{\nv=12\n}\n", MSG_TYPE_HEARTBEAT},
      {kExample, MSG_TYPE_HEADER},
      {"Xap-Config-Request\n{\n}\n", MSG_TYPE_CONFIG_REQUEST},
      {"xap-cache-request\n{\n}\n", MSG_TYPE_CACHE_REQUEST},
      {"xap-config-reply\n{\n}\n", MSG_TYPE_CONFIG_REPLY},
      {"xap-cache-reply\n{\n}\n", MSG_TYPE_CACHE_REPLY},
      {"xap-headers\n{\n}\n", MSG_TYPE_NONE},
      {"xap-hbeat {\n}\n", MSG_TYPE_NONE},
      {"other\n{\n}\nxap-hbeat\n{\n}\n", MSG_TYPE_NONE},
      {"", MSG_TYPE_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ParsedMessage msg;
    parseText(msg, c.text);
    EXPECT_EQ(xapGetTypeF(&msg), c.type);
  }
}

using ContextForms = EndpointTest;

TEST_F(ContextForms, WorkOnLastMessage) {
  const std::string text = kExample;
  // The text is placed by hand, terminator included, because receive would already parse it and
  // parseMsg is what should do so here.
  memcpy(gXAP->lastMessage.raw, text.c_str(), text.size() + 1);
  gXAP->lastMessage.rawLength = static_cast<int32_t>(text.size());
  EXPECT_EQ(parseMsg(), 4);
  EXPECT_STREQ(xapGetValue("xapbsc.event", "state"), "on");
  EXPECT_EQ(xapIsValue("xap-header", "class", "XAPBSC.EVENT"), 1);
  EXPECT_EQ(xapGetType(), MSG_TYPE_HEADER);
}

}  // namespace
