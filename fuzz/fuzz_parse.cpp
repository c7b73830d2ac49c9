// The parser, the look-ups, the writer and the normaliser on one message.
//
// Properties checked on every input:
// - the table holds at most 150 elements, each pointing into raw, with a
//   key exactly when it has a value, keys and values free of control
//   characters and of '=' after their first byte (keys), blocks consecutive and sharing one
//   section pointer;
// - the first and last elements are found again by a look-up of their
//   block and key, the first case-insensitive match winning;
// - the writer's text, when it fits a message buffer, parses again into
//   the same elements (block names without the control characters an
//   embedded zero byte leaves at their end), with the same block breaks,
//   and the length it reports is the text's length;
// - the normaliser lowers exactly block names, keys, the header's source,
//   target and class, and state values after an xapbsc class.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "xap/xap.h"

namespace {

bool isControl(unsigned char c) { return c <= 0x1F; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowered(const char *text) {
  std::string out(text);
  for (char &c : out) c = lower(c);
  return out;
}

bool equalNoCase(const char *a, const char *b) {
  for (; *a != '\0' && lower(*a) == lower(*b); ++a, ++b) {
  }
  return lower(*a) == lower(*b);
}

// A block name as written and parsed again: the parser trims the control
// characters before the brace, so those that end the text are dropped.
std::string trimmedName(const char *name) {
  std::string out(name);
  while (out.size() > 1 && isControl(static_cast<unsigned char>(out.back())))
    out.pop_back();
  return out;
}

struct Element {
  std::string section, key, value;
  bool hasKey;
  bool newBlock;
};

std::vector<Element> snapshot(const ParsedMessage &msg) {
  std::vector<Element> out;
  for (int32_t i = 0; i < msg.elementCount; ++i) {
    const MessageElement &e = msg.elements[i];
    out.push_back({e.section, e.key ? e.key : "", e.value ? e.value : "",
                   e.key != nullptr,
                   i == 0 || e.section != msg.elements[i - 1].section});
  }
  return out;
}

bool inRaw(const ParsedMessage &msg, const char *p) {
  return p >= msg.raw && p < msg.raw + XAP_DATA_LEN;
}

void checkTable(const ParsedMessage &msg) {
  FUZZ_CHECK(msg.elementCount >= 0 &&
             msg.elementCount <= XAP_MAX_MSG_ELEMENTS);
  std::vector<const char *> closedBlocks;
  for (int32_t i = 0; i < msg.elementCount; ++i) {
    const MessageElement &e = msg.elements[i];
    FUZZ_CHECK(inRaw(msg, e.section));
    FUZZ_CHECK((e.key == nullptr) == (e.value == nullptr));
    const auto first = static_cast<unsigned char>(e.section[0]);
    FUZZ_CHECK(first >= 0x21 && first <= 0x7F);
    if (e.key != nullptr) {
      FUZZ_CHECK(inRaw(msg, e.key) && inRaw(msg, e.value));
      FUZZ_CHECK(e.section < e.key && e.key < e.value);
      FUZZ_CHECK(e.key[0] != '\0' && e.key[0] != '}' && e.value[0] != '\0');
      // A key may begin with '=' (it is visible), but the next '=' ends it.
      for (const char *p = e.key; *p; ++p)
        FUZZ_CHECK(!isControl(static_cast<unsigned char>(*p)) &&
                   (*p != '=' || p == e.key));
      for (const char *p = e.value; *p; ++p)
        FUZZ_CHECK(!isControl(static_cast<unsigned char>(*p)));
    }
    if (i > 0 && e.section != msg.elements[i - 1].section) {
      // A block once left never comes back, and blocks go forward.
      FUZZ_CHECK(e.section > msg.elements[i - 1].section);
      closedBlocks.push_back(msg.elements[i - 1].section);
    }
    // A key-less element is the only element of its block.
    if (e.key == nullptr) {
      FUZZ_CHECK(i == 0 || msg.elements[i - 1].section != e.section);
      FUZZ_CHECK(i + 1 >= msg.elementCount ||
                 msg.elements[i + 1].section != e.section);
    }
  }
}

void checkLookups(ParsedMessage &msg) {
  // The first and the last elements: a look-up walks the table, and all
  // of them would make a full table quadratic under the instrumentation.
  for (int32_t i = 0; i < msg.elementCount; ++i) {
    if (i == 8 && msg.elementCount > 16) i = msg.elementCount - 8;
    const MessageElement &e = msg.elements[i];
    const char *found = xapGetValueF(&msg, e.section, e.key);
    // The reference: the first element with equal names.
    const char *expected = nullptr;
    for (int32_t j = 0; j <= i; ++j) {
      const MessageElement &c = msg.elements[j];
      if (!equalNoCase(c.section, e.section)) continue;
      if ((e.key == nullptr) != (c.key == nullptr)) continue;
      if (e.key != nullptr && !equalNoCase(c.key, e.key)) continue;
      expected = e.key == nullptr ? XAP_FILTER_ANY : c.value;
      break;
    }
    FUZZ_CHECK(expected != nullptr && found == expected);
    if (e.key != nullptr)
      FUZZ_CHECK(xapIsValueF(&msg, e.section, e.key, e.value) ==
                 (equalNoCase(found, e.value) ? 1 : 0));
  }
  const int type = xapGetTypeF(&msg);
  FUZZ_CHECK(type >= MSG_TYPE_NONE && type <= MSG_TYPE_CACHE_REPLY);
  FUZZ_CHECK((type == MSG_TYPE_NONE) ||
             msg.elementCount > 0);
}

void checkRewrite(ParsedMessage &msg, const std::vector<Element> &before) {
  static ParsedMessage again;
  const int length = parsedMsgToRawF(&msg, again.raw, sizeof again.raw);
  FUZZ_CHECK(length >= 0);
  const size_t written = std::strlen(again.raw);
  if (length >= static_cast<int>(sizeof again.raw)) {
    FUZZ_CHECK(written == sizeof again.raw - 1);
    return;
  }
  FUZZ_CHECK(written == static_cast<size_t>(length));
  // A short buffer gets the first size - 1 bytes of the same text.
  char small[64];
  const int smallLength = parsedMsgToRawF(&msg, small, sizeof small);
  FUZZ_CHECK(smallLength == length);
  FUZZ_CHECK(std::strncmp(small, again.raw, sizeof small - 1) == 0);
  FUZZ_CHECK(std::strlen(small) ==
             std::min(written, sizeof small - 1));
  if (length >= XAP_DATA_LEN) return;  // would not fit a message

  again.rawLength = length;
  parseMsgF(&again);
  const std::vector<Element> after = snapshot(again);
  FUZZ_CHECK(after.size() == before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    FUZZ_CHECK(after[i].section == trimmedName(before[i].section.c_str()));
    FUZZ_CHECK(after[i].hasKey == before[i].hasKey);
    FUZZ_CHECK(after[i].key == before[i].key);
    FUZZ_CHECK(after[i].value == before[i].value);
    FUZZ_CHECK(after[i].newBlock == before[i].newBlock);
  }
}

bool isBsc(const std::string &cls) {
  return cls == "xapbsc.info" || cls == "xapbsc.cmd" || cls == "xapbsc.event";
}

void checkLower(ParsedMessage &msg, const std::vector<Element> &before) {
  xapLowerMessageF(&msg);
  const std::vector<Element> after = snapshot(msg);
  FUZZ_CHECK(after.size() == before.size());
  bool bsc = false;
  for (size_t i = 0; i < after.size(); ++i) {
    const Element &b = before[i];
    const Element &a = after[i];
    const std::string section = lowered(b.section.c_str());
    const std::string key = lowered(b.key.c_str());
    FUZZ_CHECK(a.section == section);
    FUZZ_CHECK(a.key == key);
    bool lowerValue = bsc && key == "state";
    if (section == "xap-header" &&
        (key == "source" || key == "target" || key == "class")) {
      lowerValue = true;
      if (key == "class" && isBsc(lowered(b.value.c_str()))) bsc = true;
    }
    FUZZ_CHECK(a.value ==
               (lowerValue ? lowered(b.value.c_str()) : b.value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setLoglevel(XAP_LOG_EMG);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ParsedMessage msg;
  const size_t length = size < XAP_DATA_LEN ? size : XAP_DATA_LEN - 1;
  std::memcpy(msg.raw, data, length);
  msg.raw[length] = '\0';
  // As the receive routines store it: the byte count, also when it
  // exceeds the buffer (then the terminator is examined too).
  msg.rawLength = static_cast<int32_t>(size);
  parseMsgF(&msg);
  checkTable(msg);
  checkLookups(msg);
  const std::vector<Element> before = snapshot(msg);
  checkRewrite(msg, before);
  checkLower(msg, before);
  return 0;
}
