/*
 * Turns JSON payloads into short xAP messages and xAP addresses into topic levels and back,
 * holding no state between calls. The two JSON entry points share one path: the payload is bounded
 * and parsed, each name, key and value is checked as text, and a Builder collects the blocks and
 * finally measures the completed message. The first fault ends the work, and its reason travels
 * through an error string into the returned ShortMessage. The Identity given is used for measuring
 * alone; the uid and source do not appear in the text produced.
 */
#include "convert.h"

#include "common/message_text.h"
#include "xap/complete.h"
#include "xap/fields.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstring>
#include <strings.h>

namespace xapmqtt {

namespace {

using Json = nlohmann::ordered_json;

// The send form nests four deep: message, blocks, block, values.
constexpr int kMaxDepth = 4;

// Leaves ok false and text empty, so a refused message never carries a half-built text.
ShortMessage refuse(std::string why) {
  ShortMessage result;
  result.error = std::move(why);
  return result;
}

// Nesting depth of the JSON text, counted without building anything, so
// that deep input is refused before the parser sees it.
bool nestsTooDeep(std::string_view text) {
  // Brackets inside strings do not count, so the scan follows quotes as JSON does. A stray closing
  // bracket can take the depth below zero, which does no harm: the parser stops at that bracket.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that the quote in \" does not end the string and expose
      // the brackets after it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // The fourth open bracket still passes and the fifth is refused: [[[[ goes on to the parser,
      // [[[[[ does not.
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Takes an unsigned char because a plain char may be signed, and a byte from 0x80 up would then
// compare as below 0x20. Such bytes are not control characters here.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Braces are refused everywhere, not only in block names: they delimit
// blocks, and other readers take them so.
bool checkText(std::string_view what, std::string_view text, bool isKey,
               std::string *error) {
  // The fault comes back as a phrase that completes the sentence begun with what and the quoted
  // text. The quote is cut at 64 bytes, so a long payload cannot fill the log line.
  if (const char *why = xaptools::textFault(
          text, isKey ? xaptools::TextPart::kKey : xaptools::TextPart::kValue,
          true)) {
    *error = std::string(what) + " '" + std::string(text.substr(0, 64)) +
             (text.size() > 64 ? "...'" : "'") + " " + why;
    return false;
  }
  return true;
}

// A value as text: strings as they are, numbers as JSON writes them.
bool valueText(const Json &value, std::string *text) {
  if (value.is_string()) {
    *text = value.get_ref<const std::string &>();
    return true;
  }
  // A number goes through the parser and back, so its spelling may change: 1.50 becomes 1.5.
  // Booleans, null, arrays and objects have no text and give false.
  if (value.is_number()) {
    *text = value.dump();
    return true;
  }
  return false;
}

// The order matters: size first, then depth, and the parser last, so its work and recursion are
// bounded. On success json is an object, which the callers rely on when they look up keys.
bool parsePayload(std::string_view payload, Json *json, std::string *error) {
  if (payload.size() > kMaxPayload) {
    *error = "payload of " + std::to_string(payload.size()) +
             " bytes, at most " + std::to_string(kMaxPayload);
    return false;
  }
  if (nestsTooDeep(payload)) {
    *error = "JSON nests deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }
  *json = Json::parse(payload, nullptr, false);
  // With exceptions turned off, a syntax error shows only as a discarded value, so this test must
  // come before any use of the result.
  if (json->is_discarded()) {
    *error = "invalid JSON";
    return false;
  }
  if (!json->is_object()) {
    *error = "a JSON object is expected";
    return false;
  }
  return true;
}

// Builds the short message and checks the completed one against the
// limits of a datagram and of the element table.
class Builder {
 public:
  Builder(std::string_view msgClass, std::string_view target)
      : class_(msgClass), target_(target) {}

  // Ends the block before it, so callers never close one themselves. The name must have been
  // checked already; nothing is escaped here.
  void openBlock(std::string_view name) {
    closeBlock();
    body_.append(name).append("\n{\n");
    pairsInBlock_ = 0;
    open_ = true;
  }
  // Call only after openBlock, with texts that checkText has passed: a line break in a value would
  // start another pair.
  void pair(std::string_view key, std::string_view value) {
    body_.append(key).append("=").append(value).append("\n");
    ++pairsInBlock_;
    ++elements_;
  }
  // Ends the last block and judges the size of the whole message, since a limit can be passed by
  // the header as much as by the body. Length and elements are both taken as they will be once the
  // header is filled in.
  ShortMessage finish(const Identity &id) {
    closeBlock();
    // The header as fillShortXap will write it.
    const bool target = !target_.empty();
    // The uid and source are copied into strings because a string_view need not end in the null
    // that c_str() guarantees. A null target stands for a header without a target line.
    const size_t length =
        xap::fullHeaderLength(std::string(id.uid).c_str(), class_.c_str(),
                              std::string(id.source).c_str(),
                              target ? target_.c_str() : nullptr) +
        body_.size();
    // A block with three pairs and one without any add 3 + 1 = 4 elements to those of the header.
    const int elements = xap::fullHeaderElements(target) + elements_;
    if (length > XAP_DATA_LEN - 1)
      return refuse("the message would be " + std::to_string(length) +
                    " bytes long, at most " + std::to_string(XAP_DATA_LEN - 1) +
                    " fit");
    if (elements > XAP_MAX_MSG_ELEMENTS)
      return refuse("the message would have " + std::to_string(elements) +
                    " elements, at most " +
                    std::to_string(XAP_MAX_MSG_ELEMENTS) + " are read");
    // Only class and target are written into the header; the lengths above already allow for what
    // fillShortXap adds.
    ShortMessage result;
    result.ok = true;
    result.text = "xap-header\n{\nclass=" + class_ + "\n";
    if (!target_.empty()) result.text += "target=" + target_ + "\n";
    result.text += "}\n" + body_;
    return result;
  }

 private:
  void closeBlock() {
    // Makes the call harmless before the first block and for a message without blocks.
    if (!open_) return;
    // A block without pairs is one element of its own.
    if (pairsInBlock_ == 0) ++elements_;
    body_ += "}\n";
    open_ = false;
  }

  std::string class_;
  std::string target_;
  // The blocks written so far, the last one lacking its closing brace while open_ is true.
  std::string body_;
  // Elements of the body alone; an empty block is added only when it closes, as pairs might still
  // come until then.
  int elements_ = 0;
  int pairsInBlock_ = 0;
  bool open_ = false;
};

// The states a command may set, without regard to case.
constexpr const char *kStateWords[] = {"on", "off", "toggle"};

bool isStateWord(std::string_view text) {
  for (const char *word : kStateWords)
    if (xap::equalsNoCase(text, word)) return true;
  return false;
}

// Without regard to case, so XAP-Header is caught too; a body block so named could be taken for a
// header.
bool isHeaderName(std::string_view name) {
  return xap::equalsNoCase(name, "xap-header") || xap::equalsNoCase(name, "xap-hbeat");
}

// Adds the pairs in the order of the JSON. A failure may leave earlier pairs in the builder, so
// the caller must give the builder up, as both do. The key is checked before the value, and where
// only words the error.
bool addValues(Builder *builder, const Json &values, const char *where,
               std::string *error) {
  for (const auto &[key, value] : values.items()) {
    std::string text;
    if (!valueText(value, &text)) {
      *error = std::string("the value of ") + where + " key '" + key +
               "' is not a string or a number";
      return false;
    }
    if (!checkText("key", key, true, error) ||
        !checkText("the value of '" + key + "'", text, false, error))
      return false;
    builder->pair(key, text);
  }
  return true;
}

}  // namespace

ShortMessage shortFromSendJson(std::string_view payload, const Identity &id) {
  Json json;
  std::string error;
  if (!parsePayload(payload, &json, &error)) return refuse(error);
  // Unknown fields are refused rather than ignored, so a misspelt "block" is reported instead of
  // sending a message without its body.
  for (const auto &[key, value] : json.items())
    if (key != "header" && key != "blocks")
      return refuse("unknown field '" + key + "' (expected header and blocks)");

  const auto header = json.find("header");
  if (header == json.end() || !header->is_object())
    return refuse("missing class: no header object");
  const auto msgClass = header->find("class");
  if (msgClass == header->end() || !msgClass->is_string())
    return refuse("missing class in the header");
  // A reference into json, which must stay unchanged while it is used.
  const std::string &classText = msgClass->get_ref<const std::string &>();
  if (!checkText("the class", classText, false, &error)) return refuse(error);
  std::string targetText;
  // A target is optional. Left out, targetText stays empty and finish writes no target line.
  if (const auto target = header->find("target"); target != header->end()) {
    if (!target->is_string()) return refuse("the target is not a string");
    targetText = target->get_ref<const std::string &>();
    if (!checkText("the target", targetText, false, &error)) return refuse(error);
  }

  Builder builder(classText, targetText);
  // Without blocks, or with an empty array, the message is its header alone.
  if (const auto blocks = json.find("blocks"); blocks != json.end()) {
    if (!blocks->is_array()) return refuse("blocks is not an array");
    for (const Json &block : *blocks) {
      if (!block.is_object()) return refuse("a block is not an object");
      for (const auto &[key, value] : block.items())
        if (key != "name" && key != "values")
          return refuse("unknown block field '" + key + "' (expected name and values)");
      const auto name = block.find("name");
      if (name == block.end() || !name->is_string())
        return refuse("a block has no name");
      const std::string &nameText = name->get_ref<const std::string &>();
      if (!checkText("the block name", nameText, false, &error)) return refuse(error);
      if (isHeaderName(nameText))
        return refuse("the block name '" + nameText + "' is the header's");
      builder.openBlock(nameText);
      const auto values = block.find("values");
      // A block may come without values; it is written with empty braces and counts as one
      // element.
      if (values == block.end()) continue;
      if (!values->is_object())
        return refuse("the values of block '" + nameText + "' are not an object");
      if (!addValues(&builder, *values, "block", &error)) return refuse(error);
    }
  }
  return builder.finish(id);
}

ShortMessage shortFromCommandJson(std::string_view target,
                                  std::string_view payload,
                                  const Identity &id, double range) {
  Json json;
  std::string error;
  // A bare state word, as switches send it.
  for (const char *word : kStateWords)
    if (xap::equalsNoCase(payload, word)) json = {{"state", word}};
  // json is still null only when no bare word matched. For a match the word comes from the table,
  // so a payload of ON gives state=on, while {"state":"ON"} keeps its own spelling.
  if (json.is_null() && !parsePayload(payload, &json, &error)) return refuse(error);
  if (json.empty()) return refuse("an empty command");
  if (!checkText("the target", target, false, &error)) return refuse(error);
  Builder builder("xAPBSC.cmd", target);
  builder.openBlock("output.state.1");
  bool hasId = false;
  // Looked for before any pair is added, because the default ID goes first in the block and must
  // not stand beside one the command names in another case.
  for (const auto &[key, value] : json.items())
    if (xap::equalsNoCase(key, "id")) hasId = true;
  if (!hasId) builder.pair("ID", "*");
  if (!addValues(&builder, json, "command", &error)) return refuse(error);
  // A second pass for the rules of particular keys. addValues has already accepted each value, so
  // valueText cannot fail here. Keys that differ only in case, such as state and State, are each
  // checked.
  for (const auto &[key, value] : json.items()) {
    std::string text;
    valueText(value, &text);
    if (xap::equalsNoCase(key, "state") && !isStateWord(text))
      return refuse("the state '" + text.substr(0, 64) + "' is not on, off or toggle");
    if (!xap::equalsNoCase(key, "level")) continue;
    if (const char *why = levelFault(text, range))
      return refuse("the level '" + text.substr(0, 64) + "' " + why);
  }
  return builder.finish(id);
}

const char *levelFault(std::string_view level, double range) {
  xap::Level read;
  const char *why = nullptr;
  if (!xap::readLevel(level, &read, &why)) return why;
  // Range bounds plain numbers only; a level of another form is accepted once readLevel has taken
  // it.
  if (read.form != xap::LevelForm::Plain) return nullptr;
  if (read.value < 0) return "is below 0";
  // With a range of 255, 255 passes and 256 is refused; with a range of 0 there is no upper bound.
  return range <= 0 || read.value <= range ? nullptr : "is above the endpoint's range";
}

// The target goes in as given, so it must fit on one header line. The request block is there
// without pairs.
std::string shortBscQuery(std::string_view target) {
  std::string query = "xap-header\n{\nclass=xAPBSC.query\ntarget=";
  query += target;
  query += "\n}\nrequest\n{\n}\n";
  return query;
}

std::string topicLevel(std::string_view address) {
  // A lone % cannot clash with another address, since a % within an address becomes %25.
  if (address.empty()) return "%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string level;
  level.reserve(address.size());
  for (const char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '/' || c == '+' || c == '#' ||
        c == '%') {
      // The high half of the byte comes first: / is 0x2F, so a/b becomes a%2Fb. A character of
      // several UTF-8 bytes is escaped byte by byte.
      level += '%';
      level += kHex[byte >> 4];
      level += kHex[byte & 0xF];
    } else {
      level += c;
    }
  }
  return level;
}

// The strict inverse of topicLevel: a level is accepted only in the spelling topicLevel would
// write, so two topics cannot name the same address. On false, address may hold the part read so
// far and must not be used.
bool addressFromLevel(std::string_view level, std::string *address) {
  address->clear();
  if (level == "%") return true;
  // Lower-case digits are refused, or %2f would be a second spelling of %2F.
  auto hexDigit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < level.size(); ++i) {
    const auto byte = static_cast<unsigned char>(level[i]);
    if (level[i] != '%') {
      if (byte <= 0x20 || byte >= 0x7F || level[i] == '/' || level[i] == '+' ||
          level[i] == '#')
        return false;
      *address += level[i];
      continue;
    }
    // Both digits must lie within the level: a%2F has four characters and its % at 1, so 1 + 2 = 3
    // still fits, whereas a%2 ends too early.
    if (i + 2 >= level.size()) return false;
    const int high = hexDigit(level[i + 1]), low = hexDigit(level[i + 2]);
    if (high < 0 || low < 0) return false;
    const auto decoded = static_cast<unsigned char>(high << 4 | low);
    // Only what topicLevel escapes may come escaped: one spelling each.
    if (!(decoded <= 0x20 || decoded >= 0x7F || decoded == '/' ||
          decoded == '+' || decoded == '#' || decoded == '%'))
      return false;
    *address += static_cast<char>(decoded);
    // Steps over the two digits; the loop's own increment steps over the %.
    i += 2;
  }
  // An empty level is refused here, as the empty address is spelled %.
  return !address->empty();
}

bool validTopicPart(std::string_view text, bool slashes) {
  // Besides empty levels at either end, this rules out a final slash, which the look at text[i +
  // 1] below depends on to stay within the text.
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (text[i] == '+' || text[i] == '#' || isControl(byte)) return false;
    // With slashes, a/b passes and a//b fails for its empty level; without, any slash fails.
    if (text[i] == '/' && (!slashes || text[i + 1] == '/')) return false;
  }
  return true;
}

}  // namespace xapmqtt
