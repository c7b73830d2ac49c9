// The bridge's conversions: topic levels of addresses, and JSON from MQTT
// to short xAP messages that the runtime completes.
#include "convert.h"
#include "log_lines.h"

#include "xap/xap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace xapmqtt;

namespace {

// The sender whose UID and source the runtime fills in later. The short messages below leave both
// out, yet their lengths count towards the size limit.
const Identity kId{"FF00E200", "xap.mqtt.host"};

// Escaping works byte by byte, as % and two upper-case hex digits, so the two UTF-8 bytes C3 A9
// become "%C3%A9". The dots, colons, * and > of xAP addresses stay as they are. An empty address
// becomes a lone "%", since an empty level is refused on the way back.
TEST(TopicLevel, EscapesWhatTopicsCannotHoldAndReadsItBack) {
  struct Row {
    std::string address;
    const char *level;
  } rows[] = {
      {"acme.relays.board:rf.4", "acme.relays.board:rf.4"},
      {"ACME.Lighting.apartment:Outside.Floodlights", "ACME.Lighting.apartment:Outside.Floodlights"},
      {"a/b+c#d%e", "a%2Fb%2Bc%23d%25e"},
      {"sp ace\x7F\xC3\xA9", "sp%20ace%7F%C3%A9"},
      {"wild.*.>", "wild.*.>"},
      {"", "%"},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(topicLevel(row.address), row.level);
    std::string back;
    EXPECT_TRUE(addressFromLevel(row.level, &back)) << row.level;
    EXPECT_EQ(back, row.address);
  }
  // One spelling per address: escapes of ordinary characters, bad digits,
  // lower-case digits and characters that must come escaped are refused.
  for (const char *level : {"%41", "%2", "%zz", "%2f", "a b", "a+b", "a#", "a/b", ""}) {
    std::string back;
    EXPECT_FALSE(addressFromLevel(level, &back)) << level;
  }
}

// The second argument says whether slashes may join several levels: "home/xap" passes with true
// and fails with false. Even then no level may be empty, which rules out a slash at either end or
// two in a row.
TEST(TopicLevel, PrefixesAndBridgeIds) {
  EXPECT_TRUE(validTopicPart("xap", false));
  EXPECT_TRUE(validTopicPart("home/xap", true));
  for (const char *bad : {"", "/xap", "xap/", "a//b", "a+", "#", "a\nb"})
    EXPECT_FALSE(validTopicPart(bad, true)) << bad;
  EXPECT_FALSE(validTopicPart("home/xap", false));
}

TEST(CommandJson, BecomesAnXapBscCmdToTheTarget) {
  struct Row {
    const char *json;
    const char *body;
  } rows[] = {
      {R"({"state":"on"})", "output.state.1\n{\nID=*\nstate=on\n}\n"},
      {R"({"level":"50%"})", "output.state.1\n{\nID=*\nlevel=50%\n}\n"},
      {R"({"id":"04","State":"off","Level":576,"text":"Hello World: a=b"})",
       "output.state.1\n{\nid=04\nState=off\nLevel=576\ntext=Hello World: a=b\n}\n"},
  };
  for (const Row &row : rows) {
    // The keys keep the spelling and order of the JSON, and "ID=*" is put in front only where the
    // JSON names no id. The header has just class and target; the rest is added when the message
    // is completed.
    const ShortMessage m = shortFromCommandJson("acme.lamp.hall:1", row.json, kId);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.text, std::string("xap-header\n{\nclass=xAPBSC.cmd\ntarget=acme.lamp.hall:1\n}\n") +
                          row.body);
  }
}

// The endpoint's range limits a bare number only: 17 is too high for a range of 16, while 16
// itself is allowed. N% is held to 100 and N/M to its own M.
TEST(CommandJson, LevelsAreThoseOfBscAndTheEndpointsRange) {
  struct Row {
    const char *level;
    double range;  // the endpoint's, 0 when unknown
    const char *fault;  // null: accepted
  } rows[] = {
      {"0", 0, nullptr},
      {"576", 0, nullptr},
      {"12.5", 0, nullptr},
      {"0%", 0, nullptr},
      {"100%", 0, nullptr},
      {"3/16", 0, nullptr},
      {"16/16", 0, nullptr},
      {"16", 16, nullptr},
      {"17", 16, "is above the endpoint's range"},
      {"101%", 0, "is above 100%"},
      {"17/16", 0, "is above its range"},
      {"1/0", 0, "has a range of 0 or less"},
      {"1e+308", 0, "is not N, N% or N/M"},
      {"-5", 0, "is below 0"},  // a level, but not one to set
      {"nan", 0, "is not N, N% or N/M"},
      {"", 0, "is not N, N% or N/M"},
      {" 5", 0, "is not N, N% or N/M"},
      {"5 ", 0, "is not N, N% or N/M"},
      {"3/", 0, "is not N, N% or N/M"},
      {"3/4x", 0, "is not N, N% or N/M"},
      {"99999999999999999999", 0, "is too large"},
  };
  for (const Row &row : rows) {
    // A null result means accepted. EXPECT_STREQ takes two null pointers as equal and a null
    // against a text as different, so one comparison serves both kinds of row.
    const char *fault = levelFault(row.level, row.range);
    EXPECT_STREQ(fault, row.fault) << row.level;
  }
  // A JSON number is its text as JSON writes it.
  const ShortMessage big = shortFromCommandJson("acme.lamp.hall:1", R"({"level":1e308})", kId);
  // The number 1e308 is written back as "1e+308", and a level has no exponent form, so it is
  // refused for its shape rather than its size.
  EXPECT_FALSE(big.ok);
  EXPECT_EQ(big.error, "the level '1e+308' is not N, N% or N/M");
  // The last argument is the endpoint's range, 10 here: 20 is refused though its key is in
  // capitals, and 10, the top of the range, is accepted.
  EXPECT_FALSE(shortFromCommandJson("a.b.c", R"({"LEVEL":"20"})", kId, 10).ok);
  EXPECT_TRUE(shortFromCommandJson("a.b.c", R"({"level":10})", kId, 10).ok);
}

// A payload that is a bare word, such as ToGgLe, is taken as the state without any JSON around it.
TEST(CommandJson, StatesAreOnOffAndToggleInAnyCase) {
  for (const char *json :
       {R"({"state":"on"})", R"({"State":"OFF"})", R"({"STATE":"Toggle"})", "ToGgLe"})
    EXPECT_TRUE(shortFromCommandJson("acme.lamp.desk", json, kId).ok) << json;
  struct Row {
    const char *json;
    const char *error;
  } rows[] = {
      {R"({"state":"maybe"})", "the state 'maybe' is not on, off or toggle"},
      {R"({"State":"?","level":"50%"})", "the state '?' is not on, off or toggle"},
      {R"({"state":1})", "the state '1' is not on, off or toggle"},
      {R"({"state":"onn"})", "the state 'onn' is not on, off or toggle"},
  };
  for (const Row &row : rows) {
    // One bad value refuses the whole command: with the state "?" the valid level of 50% is not
    // sent either. A number is quoted in the error as its text, so 1 gives '1'.
    const ShortMessage m = shortFromCommandJson("acme.lamp.desk", row.json, kId);
    EXPECT_FALSE(m.ok) << row.json;
    EXPECT_EQ(m.error, row.error);
  }
}

TEST(LogText, EscapesEveryControlCharacterAndCuts) {
  EXPECT_EQ(logText("plain: a=b {c}"), "plain: a=b {c}");
  // The explicit length of 14 keeps the NUL in the string; without it the text would end after the
  // d. Backslashes are doubled so that a logged \n can be told from a real line break.
  EXPECT_EQ(logText(std::string("a\nb\r\tc\\d\0e\x1b\x7f\xc3\xa9", 14)),
            "a\\nb\\r\\tc\\\\d\\x00e\\x1b\\x7f\\xc3\\xa9");
  // The limit counts the characters kept, not the dots added after them.
  EXPECT_EQ(logText("abcdef", 3), "abc...");
}

TEST(SendJson, TakesTheFormTheBridgePublishes) {
  const ShortMessage m = shortFromSendJson(
      R"({"header":{"v":"13","uid":"FF999900","class":"xapbsc.event","source":"x.y.z"},)"
      R"("blocks":[{"name":"input.state","values":{"level":"3/16"}},)"
      R"({"name":"input.state","values":{"text":"two"}},{"name":"request"},)"
      R"({"name":"query","values":{}}]})",
      kId);
  // The header's v, uid and source are dropped, so a published message can be sent again under the
  // bridge's own identity. Blocks of the same name stay separate and in order, and a block with
  // missing or empty values becomes an empty block.
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.text,
            "xap-header\n{\nclass=xapbsc.event\n}\ninput.state\n{\nlevel=3/16\n}\n"
            "input.state\n{\ntext=two\n}\nrequest\n{\n}\nquery\n{\n}\n");
}

// The limits hold for the completed message: header with UID and source.
TEST(SendJson, LimitsAreThoseOfTheCompletedMessage) {
  const std::string frame = "xap-header\n{\nv=12\nhop=1\nuid=\nclass=\nsource=\n}\n";
  const std::string body = "b\n{\nk=\n}\n";
  // The space left for the value k. Of 1499 bytes the frame takes 46, the UID 8, the source 13,
  // the class 1 and the body 9, which leaves 1422. One byte more makes the 1500 of the error.
  const size_t room = XAP_DATA_LEN - 1 - frame.size() - kId.uid.size() -
                      kId.source.size() - 1 /* class "c" */ - body.size();
  auto json = [](size_t n) {
    return R"({"header":{"class":"c"},"blocks":[{"name":"b","values":{"k":")" +
           std::string(n, 'v') + "\"}}]}";
  };
  EXPECT_TRUE(shortFromSendJson(json(room), kId).ok);
  const ShortMessage over = shortFromSendJson(json(room + 1), kId);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.error, "the message would be 1500 bytes long, at most 1499 fit");

  // Builds n pairs with distinct keys, as a JSON object needs. The completed header adds five
  // elements, v, hop, uid, class and source, so 145 pairs reach the limit of 150 and 146 exceed
  // it.
  auto pairs = [](int n) {
    std::string values;
    for (int i = 0; i < n; ++i)
      values += (i > 0 ? "," : "") + ("\"" + std::to_string(i) + "\":\"v\"");
    return R"({"header":{"class":"c"},"blocks":[{"name":"b","values":{)" + values + "}}]}";
  };
  EXPECT_TRUE(shortFromSendJson(pairs(145), kId).ok);
  EXPECT_EQ(shortFromSendJson(pairs(146), kId).error,
            "the message would have 151 elements, at most 150 are read");
}

// What is accepted arrives unchanged: the completed message parses back
// into exactly the pairs given.
TEST(SendJson, AcceptedTextParsesBackUnchanged) {
  gXAP = nullptr;
  const ShortMessage m = shortFromSendJson(
      R"({"header":{"class":"a.b","target":"t.u.v:w"},"blocks":[{"name":"blk ",)"
      R"("values":{"key ":"v=1 :x","k2":"caf\u00e9 "}}]})",
      kId);
  ASSERT_TRUE(m.ok) << m.error;
  ParsedMessage msg;
  std::strcpy(msg.raw, m.text.c_str());
  msg.rawLength = static_cast<int32_t>(m.text.size());
  // Two header elements, class and target, come before the block's two pairs, which are therefore
  // elements 2 and 3. The spaces at the ends of names and values must survive, and only the first
  // = divides key from value.
  ASSERT_EQ(parseMsgF(&msg), 4);
  EXPECT_STREQ(msg.elements[2].section, "blk ");
  EXPECT_STREQ(msg.elements[2].key, "key ");
  EXPECT_STREQ(msg.elements[2].value, "v=1 :x");
  EXPECT_STREQ(msg.elements[3].value, "caf\xC3\xA9 ");
}

}  // namespace
