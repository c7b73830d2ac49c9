// Passwords stored scrambled in INI files, and two text encoders.
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "xap/ini.h"

namespace {

// A stored value that begins with the tag is a scrambled password: the
// rest is its ROT47 form. Existing files use exactly this format.
constexpr std::string_view kTag = XAP_INI_PASSWORD_TAG;

// Stored passwords are read as values of at most 63 characters, so a
// longer plain password is left as it is: its scrambled form would be
// read back cut.
constexpr size_t kMaxPassword = XAP_INI_PASSWORD_VALUE_MAX - kTag.size();
static_assert(kMaxPassword == XAP_INI_PASSWORD_MAX);

// A value never fills a buffer of one line, so a stored value is always
// seen whole, never cut.
constexpr int kValueSize = 512;

constexpr unsigned char rotate(unsigned char c) {
  if (c < 33 || c > 126) return c;
  return static_cast<unsigned char>(c <= 79 ? c + 47 : c - 47);
}
static_assert(rotate('!') == 'P' && rotate('P') == '!' && rotate('~') == 'O');
static_assert(rotate(' ') == ' ' && rotate(127) == 127 && rotate(0xC4) == 0xC4);

}  // namespace

extern "C" char *rot47(char *text) {
  assert(text != nullptr);
  for (char *p = text; *p != '\0'; ++p) {
    *p = static_cast<char>(rotate(static_cast<unsigned char>(*p)));
  }
  return text;
}

extern "C" char *getINIPassword(const char *Section, const char *Key,
                                const char *Filename) {
  char value[kValueSize];
  // The plain password is scrambled in the file at most once per call: a
  // rewrite that the next read does not see (another process, or a line
  // the reader takes apart differently) cannot make this loop.
  bool rewritten = false;
  for (;;) {
    const size_t length = static_cast<size_t>(
        ini_gets(Section, Key, "", value, sizeof value, Filename));
    if (length == 0) return nullptr;
    if (length >= kTag.size() && std::string_view(value, kTag.size()) == kTag) {
      return strdup(rot47(value + kTag.size()));
    }
    // A plain password. It is handed back as it is when it is too long to
    // be stored scrambled or when the scrambled form cannot be stored.
    if (rewritten || length > kMaxPassword) return strdup(value);
    char scrambled[80];
    static_assert(sizeof scrambled > kTag.size() + kMaxPassword);
    std::memcpy(scrambled, kTag.data(), kTag.size());
    std::memcpy(scrambled + kTag.size(), value, length + 1);
    rot47(scrambled + kTag.size());
    if (ini_puts(Section, Key, scrambled, Filename) == 0) return strdup(value);
    rewritten = true;
  }
}

extern "C" char *str2hex(const char *text) {
  assert(text != nullptr);
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  const size_t length = std::strlen(text);
  char *hex = static_cast<char *>(std::malloc(2 * length + 1));
  if (hex == nullptr) return nullptr;
  char *out = hex;
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    *out++ = kDigits[byte & 0x0F];  // low nibble first
    *out++ = kDigits[byte >> 4];
  }
  *out = '\0';
  return hex;
}
