/*
 * Reads an INI file back through the library's own enumeration and builds a list of entries from
 * it. Section names are gathered first, then the keys of each are enumerated by index and looked
 * up again by name, so the two ways of reading check each other. Names compare without case
 * throughout, and the first of several equal ones wins.
 */
#include "ini_model.h"

#include <cstring>

#include "check.h"
#include "xap/ini.h"

namespace fuzz {
namespace {

constexpr int kBuffer = 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The unsigned cast keeps bytes from 128 up from turning negative where char is signed; NUL
// doesn't count as blank.
bool isBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

bool seen(const std::vector<std::string> &names, const std::string &name) {
  for (const std::string &n : names)
    if (sameName(n, name)) return true;
  return false;
}

}  // namespace

const char *const kMissing = "\x01missing";
const char *const kMissingToo = "\x02missing";

bool sameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// With both separators present '=' wins wherever it stands: "a:b = c" gives "a:b". Without either,
// the whole line is the name.
std::string keyName(const std::string &line) {
  size_t sep = line.find('=');
  if (sep == std::string::npos) sep = line.find(':');
  std::string name = line.substr(0, sep);
  while (!name.empty() && static_cast<unsigned char>(name.back()) <= 32)
    name.pop_back();
  return name;
}

std::vector<IniEntry> readEntries(const char *path) {
  // Starting with "" gets the keys above the first header read too, and before the others.
  std::vector<std::string> sections{""};
  char buffer[kBuffer];
  for (int i = 0;; ++i) {
    const int n = ini_getsection(i, buffer, kBuffer, path);
    FUZZ_CHECK(n >= 0 && n < kBuffer && static_cast<size_t>(n) == std::strlen(buffer));
    if (n == 0) break;
    if (!seen(sections, buffer)) sections.emplace_back(buffer);
  }
  std::vector<IniEntry> entries;
  for (const std::string &section : sections) {
    std::vector<std::string> keys;
    for (int i = 0;; ++i) {
      const int n = ini_getkey(section.c_str(), i, buffer, kBuffer, path);
      FUZZ_CHECK(n >= 0 && n < kBuffer && static_cast<size_t>(n) == std::strlen(buffer));
      if (n == 0) break;
      // Trimmed at both ends, with a separator in it.
      FUZZ_CHECK(!isBlank(buffer[0]) && !isBlank(buffer[n - 1]));
      FUZZ_CHECK(std::strpbrk(buffer, "=:") != nullptr);
      const std::string key = keyName(buffer);
      // A line such as "=x" has an empty name and yields no entry.
      if (key.empty() || seen(keys, key)) continue;
      keys.push_back(key);
      const int length = ini_gets(section.c_str(), key.c_str(), kMissing,
                                  buffer, kBuffer, path);
      FUZZ_CHECK(length >= 0 && static_cast<size_t>(length) == std::strlen(buffer));
      // An enumerated key is found by its name, in the first section of
      // that name: a quoted value may hold the default's very bytes, but
      // not those of two defaults at once.
      if (std::strcmp(buffer, kMissing) == 0) {
        char again[kBuffer];
        ini_gets(section.c_str(), key.c_str(), kMissingToo, again, kBuffer,
                 path);
        // A missing key would give kMissingToo here and fail. The second buffer leaves the first
        // value intact for the entry.
        FUZZ_CHECK(std::strcmp(again, kMissing) == 0);
      }
      entries.push_back({section, key, buffer});
    }
  }
  return entries;
}

}  // namespace fuzz
