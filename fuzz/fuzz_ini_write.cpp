// The INI writer on arbitrary files and requests. The input is a byte of
// flags, the section, key and value (each ended by a line feed; a line
// break inside them is written as CR), then the file.
//
// After ini_puts:
// - a refused request (result 0) leaves the file byte for byte as it was,
//   and only a request holding a line break, a key that reads as a header
//   or a store beyond the line limits is refused;
// - every key that read back before and was not touched reads back the
//   same (touched: the key asked for in the first section of that name,
//   or every key of that section when the section is deleted);
// - a stored key reads back with its value when both are representable
//   in the format (see representable()); a deleted key or section no
//   longer reads.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "ini_file.h"
#include "ini_model.h"
#include "xap/ini.h"

namespace {

using fuzz::take;

const std::string kBlanks = [] {
  std::string blanks;
  for (char c = 1; c <= 32; ++c) blanks += c;
  return blanks;
}();

bool isBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 32;
}

bool hasLineBreak(const std::string *text) {
  return text != nullptr && text->find_first_of("\r\n") != std::string::npos;
}

// A key line "Key=Value" that the reader gives back as it was written:
// a key name without blanks at its ends, not read as a header or a
// comment, without '=' (the first '=' is the separator); a value without
// blanks at its ends and not enclosed in double quotes; within the
// writer's limits. A section name without ']' within the header limit.
bool representable(const std::string &section, const std::string &key,
                   const std::string &value) {
  if (section.find(']') != std::string::npos || section.size() > 507)
    return false;
  if (key.empty() || isBlank(key.front()) || isBlank(key.back())) return false;
  if (key.front() == '[' || key.front() == ';' || key.front() == '#')
    return false;
  if (key.find('=') != std::string::npos) return false;
  if (key.size() + 1 + value.size() > 509) return false;
  if (!value.empty() && (isBlank(value.front()) || isBlank(value.back())))
    return false;
  if (!value.empty() && value.front() == '"' && value.back() == '"')
    return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string section = take(input);
  std::string key = take(input);
  std::string value = take(input);
  // The arguments are C texts: each ends at its first zero byte.
  section = section.c_str();
  key = key.c_str();
  value = value.c_str();
  // Lines holding a zero byte cannot be copied as text.
  if (input.find('\0') != std::string::npos) return 0;
  const bool noFile = (flags & 1) != 0;
  const std::string *sectionArg = (flags & 2) ? nullptr : &section;
  const std::string *keyArg = (flags & 4) ? nullptr : &key;
  const std::string *valueArg = (flags & 8) ? nullptr : &value;
  if (noFile) {
    fuzz::removeIni();
  } else {
    fuzz::writeIni(input);
  }
  const char *path = fuzz::iniPath();
  const std::vector<fuzz::IniEntry> before = fuzz::readEntries(path);
  const std::string oldBytes = fuzz::readIni();

  const int result = ini_puts(sectionArg ? sectionArg->c_str() : nullptr,
                              keyArg ? keyArg->c_str() : nullptr,
                              valueArg ? valueArg->c_str() : nullptr, path);
  // A stored key whose line would read as a section header (first
  // non-blank character '[') is refused as well: it would hide the keys
  // after it.
  const bool keyReadsAsHeader =
      keyArg != nullptr && valueArg != nullptr &&
      key.find_first_not_of(kBlanks) != std::string::npos &&
      key[key.find_first_not_of(kBlanks)] == '[';
  // So is a store whose lines would not read back as written.
  const bool beyondLimit =
      keyArg != nullptr && valueArg != nullptr &&
      ((sectionArg != nullptr && section.size() > 507) ||
       key.size() + 1 + value.size() > 509);
  const bool refused = hasLineBreak(sectionArg) || hasLineBreak(keyArg) ||
                       hasLineBreak(valueArg) || keyReadsAsHeader ||
                       beyondLimit;
  FUZZ_CHECK(result == (refused ? 0 : 1));
  if (result == 0) {
    FUZZ_CHECK(fuzz::iniExists() == !noFile);
    FUZZ_CHECK(fuzz::readIni() == oldBytes);
    return 0;
  }
  if (noFile && (keyArg == nullptr || valueArg == nullptr)) {
    FUZZ_CHECK(!fuzz::iniExists());
    return 0;
  }

  const std::string target = sectionArg ? section : std::string();
  // The reader's own checks on the new file.
  fuzz::readEntries(path);
  char buffer[1024];
  for (const fuzz::IniEntry &e : before) {
    const bool inTarget = fuzz::sameName(e.section, target);
    if (inTarget && (keyArg == nullptr || fuzz::sameName(e.key, key))) continue;
    ini_gets(e.section.c_str(), e.key.c_str(), fuzz::kMissing, buffer,
             sizeof buffer, path);
    if (e.value != buffer) {
      std::fprintf(stderr, "untouched [%s] %s: '%s' became '%s'\n",
                   e.section.c_str(), e.key.c_str(), e.value.c_str(), buffer);
    }
    FUZZ_CHECK(e.value == buffer);
  }
  if (keyArg != nullptr && valueArg != nullptr &&
      representable(target, key, value)) {
    ini_gets(target.c_str(), key.c_str(), fuzz::kMissing, buffer,
             sizeof buffer, path);
    if (value != buffer) {
      std::fprintf(stderr, "stored [%s] %s='%s' reads '%s'\n", target.c_str(),
                   key.c_str(), value.c_str(), buffer);
    }
    FUZZ_CHECK(value == buffer);
  }
  return 0;
}
