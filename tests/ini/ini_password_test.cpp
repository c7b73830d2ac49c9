// Stored passwords (getINIPassword) and the encoders rot47 and str2hex.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ini_test_support.h"
#include "xap/ini.h"

namespace {

// Checks that a plain password in an INI file is returned to the caller and replaced in the file
// by a tagged, scrambled form, and that the two encoders give exact bytes. Each table row holds
// the file before, the password and the file after; the test body calls getINIPassword twice on
// the same file, to tell the first call, which may rewrite, from a later one. Returned texts are
// heap memory that the caller frees, which HeapText does even when a check fails.
struct FreeDeleter {
  void operator()(char *p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// Null becomes no value and "" an empty text, so the table can tell no password from an empty one.
std::optional<std::string> text_of(const HeapText &p) {
  return p ? std::optional<std::string>(p.get()) : std::nullopt;
}

ino_t inode_of(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct PasswordCase {
  const char *name;
  std::string before;
  std::optional<std::string> password;  // nothing: null
  std::string after;                    // the file after the first call
};

void PrintTo(const PasswordCase &c, std::ostream *os) { *os << c.name; }

class iniPassword : public ::testing::TestWithParam<PasswordCase> {};

// The first call scrambles a plain password in the file; later calls
// return the same password and leave the file alone.
TEST_P(iniPassword, ReturnsPasswordAndScramblesItOnce) {
  const PasswordCase &c = GetParam();
  initest::TempDir dir;
  const std::string path = dir.path("pw.ini");
  initest::writeFile(path, c.before);

  EXPECT_EQ(text_of(HeapText(getINIPassword("S", "pw", path.c_str()))),
            c.password);
  EXPECT_EQ(initest::readBytes(path), c.after);

  const ino_t inode = inode_of(path);  // a rewrite renames a new file in
  // Section and key are spelled in another case on purpose: names match without case, so the line
  // just written must be found again.
  EXPECT_EQ(text_of(HeapText(getINIPassword("s", "PW", path.c_str()))),
            c.password);
  EXPECT_EQ(initest::readBytes(path), c.after);
  // A rewrite's new file exists beside the old one until the rename, so its inode number differs;
  // an equal number rules out even a rewrite with identical bytes.
  EXPECT_EQ(inode_of(path), inode);
}

// A plain value is scrambled when it and the 6 characters of the tag make at most 63: 57 times p
// is stored, 58 stays plain. Enclosing quotes and outer blanks go first, and an inner blank is not
// rotated, so "a b" becomes "2 3".
INSTANTIATE_TEST_SUITE_P(
    StoredValues, iniPassword,
    ::testing::Values(
        PasswordCase{"PlainIsScrambled", "[S]\npw=secret\nx=1\n", "secret",
                     "[S]\npw={frob}D64C6E\nx=1\n"},
        PasswordCase{"ScrambledIsReadBack", "[S]\npw={frob}I J\n", "x y",
                     "[S]\npw={frob}I J\n"},
        PasswordCase{"TagAloneIsEmptyPassword", "[S]\npw={frob}\n", "",
                     "[S]\npw={frob}\n"},
        PasswordCase{"TagComparedWithCase", "[S]\npw={FROB}abc\n", "{FROB}abc",
                     "[S]\npw={frob}Lu#~qN234\n"},
        PasswordCase{"BlanksAroundSeparatorAndInsideValue",
                     "[S]\n  pw =  a b  \n", "a b", "[S]\npw={frob}2 3\n"},
        PasswordCase{"EnclosingQuotesDropped", "[S]\npw=\"quoted\"\n", "quoted",
                     "[S]\npw={frob}BF@E65\n"},
        PasswordCase{"LongestPlainIsScrambled",
                     "[S]\npw=" + std::string(57, 'p') + "\n",
                     std::string(57, 'p'),
                     "[S]\npw={frob}" + std::string(57, 'A') + "\n"},
        PasswordCase{
            "LongerPlainIsKeptWhole", "[S]\npw=" + std::string(58, 'p') + "\n",
            std::string(58, 'p'), "[S]\npw=" + std::string(58, 'p') + "\n"},
        PasswordCase{"PlainBeyondReadLimitIsKeptWhole",
                     "[S]\npw=" + std::string(100, 'p') + "\n",
                     std::string(100, 'p'),
                     "[S]\npw=" + std::string(100, 'p') + "\n"},
        PasswordCase{"LongScrambledIsReadWhole",
                     "[S]\npw={frob}" + std::string(64, 'B') + "\n",
                     std::string(64, 'q'),
                     "[S]\npw={frob}" + std::string(64, 'B') + "\n"},
        PasswordCase{"EmptyValueIsNoPassword", "[S]\npw=\n", std::nullopt,
                     "[S]\npw=\n"},
        PasswordCase{"MissingKeyIsNoPassword", "[S]\nother=secret\n",
                     std::nullopt, "[S]\nother=secret\n"}),
    [](const ::testing::TestParamInfo<PasswordCase> &info) {
      return std::string(info.param.name);
    });

TEST(iniPasswordStore, MissingFileIsNoPasswordAndMakesNoFile) {
  initest::TempDir dir;
  const std::string path = dir.path("none.ini");
  EXPECT_EQ(getINIPassword("S", "pw", path.c_str()), nullptr);
  EXPECT_FALSE(initest::exists(path));
}

TEST(iniPasswordStore, FailingStoreEndsWithPlainPassword) {
  initest::TempDir dir;
  // The temporary name of the longest file name is too long to be made,
  // so every store fails.
  const std::string path = dir.path(initest::longest_name());
  initest::writeFile(path, "[S]\npw=secret\n");
  EXPECT_EQ(text_of(HeapText(getINIPassword("S", "pw", path.c_str()))),
            "secret");
  EXPECT_EQ(initest::readBytes(path), "[S]\npw=secret\n");
}

TEST(iniPasswordStore, StoreTheReaderDoesNotSeeEnds) {
  initest::TempDir dir;
  const std::string path = dir.path("pw.ini");
  // The reader takes the second piece of the long line as a key line of
  // its own; the writer carries the long line over whole and adds a new
  // key line, which the reader never reaches.
  const std::string before = "[S]\nc=" + std::string(509, 'c') + "pw=secret\n";
  // "c=" and 509 letters fill the first piece of 511 characters, so the second begins exactly at
  // pw=secret.
  initest::writeFile(path, before);
  EXPECT_EQ(text_of(HeapText(getINIPassword("S", "pw", path.c_str()))),
            "secret");
  EXPECT_EQ(initest::readBytes(path), before + "\npw={frob}D64C6E\n");
}

// The range 33 to 126 has 94 characters and the shift is 47, half of it, so two turns lead back: H
// is 72 and becomes 119, w; ~ is 126 and wraps round to 79, O.
TEST(iniEncoder, Rot47RotatesPrintablesAndIsItsOwnInverse) {
  const struct {
    const char *plain;
    const char *rotated;
  } cases[] = {
      {"", ""},
      {"Hello, World!", "w6==@[ (@C=5P"},
      {"~!PO", "OP!~"},
      {"\t \x7f\x80\xff", "\t \x7f\x80\xff"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plain);
    std::string text = c.plain;
    EXPECT_EQ(rot47(text.data()), text.data());
    EXPECT_EQ(text, c.rotated);
    rot47(text.data());
    EXPECT_EQ(text, c.plain);
  }

  std::string every;
  // Zero is left out, as it would end the text; character c therefore sits at index c - 1.
  for (int c = 1; c < 256; ++c) every.push_back(static_cast<char>(c));
  std::string text = every;
  rot47(text.data());
  for (int c = 1; c < 256; ++c) {
    const bool printable = c >= 33 && c <= 126;
    // Through unsigned char, because a plain char may be signed and bytes from 128 up would then
    // compare as negative numbers.
    const auto rotated =
        static_cast<unsigned char>(text[static_cast<size_t>(c - 1)]);
    EXPECT_EQ(rotated != c, printable) << c;
    if (printable) {
      EXPECT_TRUE(rotated >= 33 && rotated <= 126) << c;
    }
  }
  rot47(text.data());
  EXPECT_EQ(text, every);
}

// A is 0x41 and gives 14, z is 0x7A and gives A7; a zero digit is written too, so 0x01 gives 10.
TEST(iniEncoder, Str2hexWritesLowNibbleFirstInCapitals) {
  const struct {
    const char *text;
    const char *hex;
  } cases[] = {
      {"", ""},
      {"A", "14"},
      {"Az", "14A7"},
      {"\x01\x10", "1001"},
      {"\xff\x0f\xa5\xc3", "FFF05A3C"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hex);
    const HeapText hex(str2hex(c.text));
    ASSERT_NE(hex, nullptr);
    EXPECT_STREQ(hex.get(), c.hex);
  }
}

}  // namespace
