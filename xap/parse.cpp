// Parsed messages: the in-place parser, look-ups and types, the writer that
// turns an element table back into text, and the normaliser.
#include <array>
#include <string_view>

#include "xap/text.h"
#include "xap/xap.h"

namespace {

using xap::equalsNoCase;

constexpr bool isVisible(unsigned char c) { return c >= 0x21 && c <= 0x7F; }
constexpr bool isControl(unsigned char c) { return c <= 0x1F; }
static_assert(isVisible('!') && isVisible(0x7F) && !isVisible(' '));
static_assert(isControl('\0') && isControl(0x1F) && !isControl(' '));
static_assert(!isVisible(0x80) && !isControl(0x80));

// Clears the control characters that end at pos, stepping back; never
// touches the first byte of the text.
void rtrim(const char *start, char *pos) {
  while (pos > start && isControl(static_cast<unsigned char>(*pos))) {
    *pos = '\0';
    --pos;
  }
}

enum class State { SeekBlock, BlockName, SeekKey, Key, SeekValue, Value };

struct TypeName {
  std::string_view name;
  int code;
};
// In the order of testing: the cache reply is tried before the config
// reply, although its code is the higher one.
constexpr std::array<TypeName, 6> kTypeNames = {{
    {"xap-hbeat", MSG_TYPE_HEARTBEAT},
    {"xap-header", MSG_TYPE_HEADER},
    {"xap-config-request", MSG_TYPE_CONFIG_REQUEST},
    {"xap-cache-request", MSG_TYPE_CACHE_REQUEST},
    {"xap-cache-reply", MSG_TYPE_CACHE_REPLY},
    {"xap-config-reply", MSG_TYPE_CONFIG_REPLY},
}};
static_assert(kTypeNames.size() == MSG_TYPE_CACHE_REPLY);

constexpr std::array<std::string_view, 3> kBscClasses = {
    "xapbsc.info", "xapbsc.cmd", "xapbsc.event"};

bool isBscClass(std::string_view lowered) {
  for (std::string_view name : kBscClasses) {
    if (lowered == name) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser and look-ups

extern "C" int parseMsgF(ParsedMessage *msg) {
  msg->elementCount = 0;
  State state = State::SeekBlock;
  int pairs = 0;
  char *section = nullptr;
  char *const raw = msg->raw;
  // The terminator after the text is not examined; a negative length (a
  // failed receive) examines nothing.
  const int32_t limit = msg->rawLength < 0              ? 0
                        : msg->rawLength > XAP_DATA_LEN ? XAP_DATA_LEN
                                                        : msg->rawLength;

  for (int32_t i = 0; i < limit; ++i) {
    char *const p = raw + i;
    const auto c = static_cast<unsigned char>(*p);
    MessageElement &next = msg->elements[msg->elementCount];
    bool stored = false;
    switch (state) {
      case State::SeekBlock:
        if (isVisible(c)) {
          section = p;
          state = State::BlockName;
        }
        break;
      case State::BlockName:
        if (c == '{') {
          *p = '\0';
          rtrim(raw, p);
          pairs = 0;
          state = State::SeekKey;
        }
        break;
      case State::SeekKey:
        if (c == '}') {
          state = State::SeekBlock;
          if (pairs == 0) {
            next = MessageElement{section, nullptr, nullptr};
            stored = true;
          }
        } else if (isVisible(c)) {
          next = MessageElement{section, p, nullptr};
          state = State::Key;
        }
        break;
      case State::Key:
        if (c == '=' || isControl(c)) {
          *p = '\0';
          rtrim(raw, p);
          state = State::SeekValue;
        }
        break;
      case State::SeekValue:
        if (isVisible(c)) {
          next.value = p;
          state = State::Value;
        }
        break;
      case State::Value:
        if (isControl(c)) {
          *p = '\0';
          rtrim(raw, p);
          ++pairs;
          state = State::SeekKey;
          stored = true;
        }
        break;
    }
    // A block without pairs fills the table as a pair does and ends the
    // parse the same way, so no element is ever stored past the table.
    if (stored && ++msg->elementCount == XAP_MAX_MSG_ELEMENTS) {
      xapLog(XAP_LOG_NTC, "Dropping key/section pairs");
      break;
    }
  }
  return msg->elementCount;
}

extern "C" int parseMsg(void) { return parseMsgF(&gXAP->lastMessage); }

extern "C" char *xapGetValueF(const ParsedMessage *msg, const char *section,
                              const char *key) {
  xapLog(XAP_LOG_DBG, "section=%s key=%s", xap::orNone(section),
         xap::orNone(key));
  if (section == nullptr) return nullptr;
  for (int32_t i = 0; i < msg->elementCount; ++i) {
    const MessageElement &e = msg->elements[i];
    if (!equalsNoCase(e.section, section)) continue;
    if (key == nullptr) {
      if (e.key != nullptr) continue;
    } else if (e.key == nullptr || !equalsNoCase(e.key, key)) {
      continue;
    }
    xapLog(XAP_LOG_DBG, "found value=%s", xap::orNone(e.value));
    if (key == nullptr && e.value == nullptr) {
      return const_cast<char *>(XAP_FILTER_ANY);
    }
    return e.value;
  }
  return nullptr;
}

extern "C" char *xapGetValue(const char *section, const char *key) {
  return xapGetValueF(&gXAP->lastMessage, section, key);
}

extern "C" int xapIsValueF(const ParsedMessage *msg, const char *section,
                           const char *key, const char *value) {
  const char *found = xapGetValueF(msg, section, key);
  if (found == nullptr || value == nullptr) return 0;
  return equalsNoCase(found, value) ? 1 : 0;
}

extern "C" int xapIsValue(const char *section, const char *key,
                          const char *value) {
  return xapIsValueF(&gXAP->lastMessage, section, key, value);
}

extern "C" int xapGetTypeF(const ParsedMessage *msg) {
  if (msg->elementCount <= 0) return MSG_TYPE_NONE;
  const char *first = msg->elements[0].section;
  for (const TypeName &type : kTypeNames) {
    if (equalsNoCase(first, type.name)) return type.code;
  }
  return MSG_TYPE_NONE;
}

extern "C" int xapGetType(void) { return xapGetTypeF(&gXAP->lastMessage); }

// ---------------------------------------------------------------------------
// Writer

extern "C" int parsedMsgToRawWithoutSectionF(const ParsedMessage *msg,
                                             char *buffer, int size,
                                             const char *without) {
  xap::BoundedText text(buffer, size > 0 ? static_cast<size_t>(size) : 0);
  // Blocks are told apart by their section pointer, not by their name: two
  // blocks of the same name are two blocks.
  const char *current = nullptr;
  for (int32_t i = 0; i < msg->elementCount; ++i) {
    const MessageElement &e = msg->elements[i];
    if (without != nullptr && equalsNoCase(e.section, without)) continue;
    if (e.section != current) {
      if (current != nullptr) text.append("}\n");
      text.append("%s\n{\n", e.section);
      current = e.section;
    }
    if (e.key != nullptr) text.append("%s=%s\n", e.key, xap::orNone(e.value));
  }
  if (current != nullptr) text.append("}\n");
  return static_cast<int>(text.length());
}

extern "C" int parsedMsgToRawF(const ParsedMessage *msg, char *buffer,
                               int size) {
  return parsedMsgToRawWithoutSectionF(msg, buffer, size, nullptr);
}

extern "C" int parsedMsgToRaw(char *buffer, int size) {
  return parsedMsgToRawWithoutSectionF(&gXAP->lastMessage, buffer, size,
                                       nullptr);
}

extern "C" int parsedMsgToRawWithoutSection(char *buffer, int size,
                                            const char *without) {
  return parsedMsgToRawWithoutSectionF(&gXAP->lastMessage, buffer, size,
                                       without);
}

// ---------------------------------------------------------------------------
// Normaliser

extern "C" char *xapLowerString(char *str) {
  if (str == nullptr) return nullptr;
  for (char *p = str; *p != '\0'; ++p) *p = xap::asciiLower(*p);
  return str;
}

extern "C" void xapLowerMessageF(ParsedMessage *msg) {
  // Set by the header's class; acts on the elements after it only.
  bool bscClass = false;
  const char *previous = nullptr;
  for (int32_t i = 0; i < msg->elementCount; ++i) {
    MessageElement &e = msg->elements[i];
    // Every element of a block shares one section pointer, so each block
    // name is lowered once.
    if (i == 0 || e.section != previous) xapLowerString(e.section);
    previous = e.section;
    if (e.key == nullptr) continue;
    xapLowerString(e.key);
    const std::string_view key = e.key;
    if (bscClass && key == "state") xapLowerString(e.value);
    if (std::string_view(e.section) == "xap-header" &&
        (key == "source" || key == "target" || key == "class")) {
      xapLowerString(e.value);
      if (key == "class" && e.value != nullptr && isBscClass(e.value)) {
        bscClass = true;
      }
    }
  }
}

extern "C" void xapLowerMessage(void) { xapLowerMessageF(&gXAP->lastMessage); }
