// What a file reads back as: every (section, key) that the reader's own
// enumeration finds, with the value ini_gets gives for it. Sections and
// keys that an earlier one of the same name shadows are left out, since
// a look-up never reaches them.
#ifndef XAP_FUZZ_INI_MODEL_H
#define XAP_FUZZ_INI_MODEL_H

#include <string>
#include <vector>

namespace fuzz {

struct IniEntry {
  std::string section;  // "" for the part above the first header
  std::string key;
  std::string value;
};

// Equal over the exact length without regard to ASCII case.
bool sameName(const std::string &a, const std::string &b);
// The key name of a key line as ini_getkey gives it: the text before the
// first '=' (or ':' without '='), blanks at its end removed.
std::string keyName(const std::string &line);
// Defaults for a look-up, told apart from any value a file usually
// holds: a bare value would be trimmed of their first byte, though a
// quoted one may hold either. A key is missing only when each gives
// itself.
extern const char *const kMissing;
extern const char *const kMissingToo;
// The entries of the scratch file, checking the reader's results on the
// way (lengths, terminators, every enumerated key found by name).
std::vector<IniEntry> readEntries(const char *path);

}  // namespace fuzz

#endif  // XAP_FUZZ_INI_MODEL_H
