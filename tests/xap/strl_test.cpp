// strlcpy and strlcat: bounded, always terminated, full length reported.
#include <cstddef>

// The pair as a C library that has it declares it (glibc 2.38 on), seen
// before xap.h: the header's own declarations must agree, or a C++
// program built there does not compile.
extern "C" size_t strlcpy(char *__restrict, const char *__restrict,
                          size_t) noexcept(true);
extern "C" size_t strlcat(char *__restrict, const char *__restrict,
                          size_t) noexcept(true);

#include "xap/xap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Strlcpy, CopiesWithinSizeAndReportsSourceLength) {
  struct Row {
    const char *src;
    size_t size;
    const char *expected;
  } rows[] = {
      {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
      {"hello", 1, ""},       {"", 4, ""},
  };
  for (const Row &r : rows) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(strlcpy(buffer, r.src, r.size), std::strlen(r.src));
    EXPECT_STREQ(buffer, r.expected);
    EXPECT_EQ(buffer[r.size], '#') << "wrote past the size";
  }
  char untouched[4] = "abc";
  EXPECT_EQ(strlcpy(untouched, "xyz", 0), 3u);
  EXPECT_STREQ(untouched, "abc");
}

TEST(Strlcat, AppendsWithinSizeAndReportsTotalLength) {
  struct Row {
    const char *dst, *src;
    size_t size;
    const char *expected;
    size_t result;
  } rows[] = {
      {"ab", "cd", 10, "abcd", 4}, {"ab", "cd", 5, "abcd", 4},
      {"ab", "cd", 4, "abc", 4},   {"ab", "cd", 3, "ab", 4},
      {"abc", "d", 3, "abc", 4},   {"", "xyz", 2, "x", 3},
  };
  for (const Row &r : rows) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    std::strcpy(buffer, r.dst);
    EXPECT_EQ(strlcat(buffer, r.src, r.size), r.result) << r.dst << r.src;
    EXPECT_STREQ(buffer, r.expected);
  }
  char buffer[4] = "ab";
  EXPECT_EQ(strlcat(buffer, "cd", 0), 4u);
  EXPECT_STREQ(buffer, "ab");
}

}  // namespace
