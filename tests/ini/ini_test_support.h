// Helpers for the INI tests: whole file reads and writes, and the shared
// self-cleaning temporary directory.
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

using xaptest::TempDir;

// The bytes of a file; nothing when it cannot be opened.
inline std::optional<std::string> read_file(const std::string &path) {
  std::FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return std::nullopt;
  std::string content;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, fp)) > 0;) {
    content.append(chunk, n);
  }
  std::fclose(fp);
  return content;
}

inline void write_file(const std::string &path, const std::string &content) {
  std::FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr) << path;
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), fp), content.size());
  ASSERT_EQ(std::fclose(fp), 0);
}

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
