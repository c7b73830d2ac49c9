// Helpers for the INI tests beside the shared ones of support/temp_dir.h
// (the self-cleaning directory, whole-file reads and writes): whether a
// file or the writer's temporary file is there, and names at the limit.
#ifndef XAP_TESTS_INI_TEST_SUPPORT_H
#define XAP_TESTS_INI_TEST_SUPPORT_H

#include "support/temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace initest {

using xaptest::readBytes;
using xaptest::TempDir;
using xaptest::writeFile;

inline bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether a temporary file of the writer is left beside path: its names
// are path with the last character replaced by "~", followed by six
// characters that make each one unique.
inline bool temp_left(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string directory = path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1, path.size() - slash - 2) + "~";
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent *entry = ::readdir(dir))
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) found = true;
  ::closedir(dir);
  return found;
}

// A name of the longest length a file name can have (255 bytes): the
// writer's temporary name for it is longer, so no rewrite can make one.
inline std::string longest_name() { return std::string(251, 'n') + ".ini"; }

// A text or null, for table rows that pass null arguments.
inline const char *c_str(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace initest

#endif  // XAP_TESTS_INI_TEST_SUPPORT_H
