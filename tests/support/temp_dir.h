// The tests' files: a directory of its own under $TMPDIR (or /tmp) for a
// test's files, removed with everything in it when the object goes; whole
// files read and written byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

namespace xaptest {

// The bytes of a file; nothing when it cannot be opened.
inline std::optional<std::string> readBytes(const std::string &path) {
  std::FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return std::nullopt;
  std::string content;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, fp)) > 0;)
    content.append(chunk, n);
  std::fclose(fp);
  return content;
}

// The text of a file; empty when it cannot be read.
inline std::string readFile(const std::string &path) {
  return readBytes(path).value_or("");
}

// Writes content to path, replacing what was there; a failure fails the
// test.
inline void writeFile(const std::string &path, const std::string &content) {
  std::FILE *fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr) << path;
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), fp), content.size());
  ASSERT_EQ(std::fclose(fp), 0);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "xap-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // The directory; empty when it could not be made.
  const std::string &path() const { return path_; }
  // The path of name in it.
  std::string path(const std::string &name) const { return path_ + "/" + name; }
  // Writes text to name in it and returns the path.
  std::string file(const std::string &name, const std::string &text) const {
    writeFile(path(name), text);
    return path(name);
  }

 private:
  std::string path_;
};

}  // namespace xaptest
