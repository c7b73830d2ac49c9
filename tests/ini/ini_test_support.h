// Helpers for the INI tests: a self-cleaning temporary directory and whole
// file reads and writes.
#ifndef XAP_TESTS_INI_TEST_SUPPORT_H
#define XAP_TESTS_INI_TEST_SUPPORT_H

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace initest {

// A new directory under $TMPDIR (or /tmp), removed with all it holds when
// the object goes.
class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
        "/xap-ini-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    if (!path_.empty()) {
      ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  static int remove_entry(const char *path, const struct stat *, int,
                          struct FTW *) {
    std::remove(path);
    return 0;
  }
  std::string path_;
};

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

// The name the writer gives its temporary file.
inline std::string temp_name(const std::string &path) {
  return path.substr(0, path.size() - 1) + "~";
}

// A text or null, for table rows that pass null arguments.
inline const char *c_str(const std::optional<std::string> &text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace initest

#endif  // XAP_TESTS_INI_TEST_SUPPORT_H
