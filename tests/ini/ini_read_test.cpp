// Reading INI files: ini_gets, ini_getl, ini_getsection, ini_getkey.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "ini_test_support.h"
#include "xap/ini.h"

namespace {

using initest::c_str;

// Checks what the read functions return and what they leave in the caller's buffer, on fixture
// texts full of odd but accepted lines. The lookup test is driven by a table: it writes the row's
// fixture to a fresh directory, asks for one key and compares text, length and the bytes behind
// the buffer. The tests after it cover files that cannot be read, invalid arguments, number
// conversion and the listing of sections and keys by index. Listing has no default to fall back
// on, so an empty text with length 0 marks its end.
const std::string kGeneral =
    "top=unnamed\n"
    " ; comment=not a key\n"
    "#hash=not a key\n"
    "[First]\n"
    "key=value\n"
    "  Spaced Key   =   spaced value   \n"
    "quoted=\" inner blanks \"\n"
    "inner=\"a\"b\"\n"
    "open=\"only opening\n"
    "single=\"\n"
    "semi=value ; not a comment\n"
    "hash=value # not a comment\n"
    "a:b=c\n"
    "colon: by colon\n"
    "empty=\n"
    "noseparator\n"
    "key=second line of the same key\n"
    "[ Blank ]\n"
    "k=in blank\n"
    "[Trailing] ; text after the header\n"
    "t=1\n"
    "[NoClose\n"
    "nc=1\n"
    "[First]\n"
    "dup=second occurrence\n"
    "[Last]\n"
    "last=no line end";

// Carriage returns must not end up in values, also behind a closing quote; the last line has no
// line end at all.
const std::string kCrlf =
    "top = 1\r\n[S]\r\n  k = v \r\n\r\nq=\"x y\"\r\nlast=end";

const std::string kHeaderFirst = "[S]\nk=1\n";

// Lines beyond the limit of 510 characters are read in pieces of 511, and
// each piece is taken as a line of its own.
const std::string kLong = "[S]\nlong=" + std::string(600, 'a') +
                          "\nnext=1\n"
                          "pad=" +
                          std::string(507, 'p') + "x=hidden\n";

// file points to one of the fixtures above, no value in section is passed on as a null pointer,
// and size is the buffer size told to ini_gets, terminator included.
struct ReadCase {
  const char *name;
  const std::string *file;
  std::optional<std::string> section;
  std::string key;
  std::string fallback;
  int size;
  std::string expected;
};

void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class iniReaderLookup : public ::testing::TestWithParam<ReadCase> {};

TEST_P(iniReaderLookup, GivesValueOrDefaultWithItsLength) {
  const ReadCase &c = GetParam();
  initest::TempDir dir;
  const std::string path = dir.path("read.ini");
  initest::writeFile(path, *c.file);

  // The buffer is 8 bytes longer than the size passed on and filled with marks. With size 4, "val"
  // and its terminator take indexes 0 to 3, and the mark at index 4 must still be there.
  std::string buffer(static_cast<size_t>(c.size) + 8, '#');
  const int length =
      ini_gets(c_str(c.section), c.key.c_str(), c.fallback.c_str(),
               buffer.data(), c.size, path.c_str());
  EXPECT_EQ(std::string(buffer.c_str()), c.expected);
  // The length is that of the text after cutting: 3 for "value" in a buffer of 4, and 0 in a
  // buffer of 1.
  EXPECT_EQ(length, static_cast<int>(c.expected.size()));
  EXPECT_EQ(buffer[static_cast<size_t>(c.size)], '#') << "wrote past the size";
}

const std::string kDefault = "dflt";

// A colon separates only in a line without an equals sign, so "a:b=c" has the key "a:b". A bracket
// line that is not closed ends the section before it but opens none that can be found. In the long
// fixture, "long=" takes 5 of the first 511 characters and leaves 506 letters as the value; "pad="
// and 507 letters fill a piece exactly, so "x=hidden" is read as a line of its own.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, iniReaderLookup,
    ::testing::Values(
        ReadCase{"UnnamedPartWithNullSection", &kGeneral, std::nullopt, "top",
                 kDefault, 64, "unnamed"},
        ReadCase{"UnnamedPartWithEmptySection", &kGeneral, "", "top", kDefault,
                 64, "unnamed"},
        ReadCase{"UnnamedPartEndsAtFirstHeader", &kGeneral, std::nullopt, "key",
                 kDefault, 64, kDefault},
        ReadCase{"CommentLineIsNoKeyLine", &kGeneral, std::nullopt, "; comment",
                 kDefault, 64, kDefault},
        ReadCase{"HashCommentLineIsNoKeyLine", &kGeneral, std::nullopt, "#hash",
                 kDefault, 64, kDefault},
        ReadCase{"FirstKeyLineOfSection", &kGeneral, "First", "key", kDefault,
                 64, "value"},
        ReadCase{"NamesIgnoreCase", &kGeneral, "fIRST", "KEY", kDefault, 64,
                 "value"},
        ReadCase{"BlanksAroundSeparatorIgnored", &kGeneral, "First",
                 "Spaced Key", kDefault, 64, "spaced value"},
        ReadCase{"BlanksInsideKeyNameBelongToIt", &kGeneral, "First", "Spaced",
                 kDefault, 64, kDefault},
        ReadCase{"ShorterKeyNameDoesNotMatch", &kGeneral, "First", "ke",
                 kDefault, 64, kDefault},
        ReadCase{"LongerKeyNameDoesNotMatch", &kGeneral, "First", "keys",
                 kDefault, 64, kDefault},
        ReadCase{"QuotesRemovedInnerBlanksKept", &kGeneral, "First", "quoted",
                 kDefault, 64, " inner blanks "},
        ReadCase{"QuotesRemovedOnce", &kGeneral, "First", "inner", kDefault, 64,
                 "a\"b"},
        ReadCase{"LoneOpeningQuoteKept", &kGeneral, "First", "open", kDefault,
                 64, "\"only opening"},
        ReadCase{"SingleQuoteReadsEmpty", &kGeneral, "First", "single",
                 kDefault, 64, ""},
        ReadCase{"SemicolonBelongsToValue", &kGeneral, "First", "semi",
                 kDefault, 64, "value ; not a comment"},
        ReadCase{"NumberSignBelongsToValue", &kGeneral, "First", "hash",
                 kDefault, 64, "value # not a comment"},
        ReadCase{"ColonBeforeEqualsBelongsToKey", &kGeneral, "First", "a:b",
                 kDefault, 64, "c"},
        ReadCase{"ColonBeforeEqualsIsNoSeparator", &kGeneral, "First", "a",
                 kDefault, 64, kDefault},
        ReadCase{"ColonSeparatesWithoutEquals", &kGeneral, "First", "colon",
                 kDefault, 64, "by colon"},
        ReadCase{"EmptyValueIsNotDefault", &kGeneral, "First", "empty",
                 kDefault, 64, ""},
        ReadCase{"BlanksInsideBracketsBelongToName", &kGeneral, "Blank", "k",
                 kDefault, 64, kDefault},
        ReadCase{"NameWithBlanksInsideBrackets", &kGeneral, " Blank ", "k",
                 kDefault, 64, "in blank"},
        ReadCase{"TextAfterHeaderIgnored", &kGeneral, "Trailing", "t", kDefault,
                 64, "1"},
        ReadCase{"BracketLineWithoutCloseEndsSection", &kGeneral, "Trailing",
                 "nc", kDefault, 64, kDefault},
        ReadCase{"BracketLineWithoutCloseIsNoHeader", &kGeneral, "NoClose",
                 "nc", kDefault, 64, kDefault},
        ReadCase{"DuplicateSectionOnlyFirstSearched", &kGeneral, "First", "dup",
                 kDefault, 64, kDefault},
        ReadCase{"LastLineWithoutLineEnd", &kGeneral, "Last", "last", kDefault,
                 64, "no line end"},
        ReadCase{"MissingSection", &kGeneral, "Missing", "key", kDefault, 64,
                 kDefault},
        ReadCase{"ValueCutToBufferSize", &kGeneral, "First", "key", kDefault, 4,
                 "val"},
        ReadCase{"SizeOneGivesEmptyText", &kGeneral, "First", "key", kDefault,
                 1, ""},
        ReadCase{"DefaultCutToBufferSize", &kGeneral, "First", "nothere",
                 "default", 4, "def"},
        ReadCase{"CrlfUnnamedPart", &kCrlf, std::nullopt, "top", kDefault, 64,
                 "1"},
        ReadCase{"CrlfBlanksAroundSeparator", &kCrlf, "S", "k", kDefault, 64,
                 "v"},
        ReadCase{"CrlfQuotedValue", &kCrlf, "S", "q", kDefault, 64, "x y"},
        ReadCase{"CrlfLastLineWithoutLineEnd", &kCrlf, "s", "LAST", kDefault,
                 64, "end"},
        ReadCase{"HeaderOnFirstLineLeavesNoUnnamedPart", &kHeaderFirst, "", "k",
                 kDefault, 64, kDefault},
        ReadCase{"LongLineFirstPieceGivesValue", &kLong, "S", "long", kDefault,
                 600, std::string(506, 'a')},
        ReadCase{"LongLineRestIsNoKeyLine", &kLong, "S", "next", kDefault, 64,
                 "1"},
        ReadCase{"LongLineLaterPieceReadAsLine", &kLong, "S", "x", kDefault, 64,
                 "hidden"}),
    [](const ::testing::TestParamInfo<ReadCase> &info) {
      return std::string(info.param.name);
    });

TEST(iniReader, MissingOrUnreadableFileGivesDefault) {
  initest::TempDir dir;
  char buffer[16];
  // The second path is the directory itself, which can be opened for reading but not read.
  for (const std::string &path : {dir.path("missing.ini"), dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ini_gets("S", "k", "dflt", buffer, sizeof buffer, path.c_str()),
              4);
    EXPECT_STREQ(buffer, "dflt");
    EXPECT_EQ(ini_getl("S", "k", -5, path.c_str()), -5);
    // The old text makes sure that the empty result was written by the call and was not there
    // before.
    std::strcpy(buffer, "old");
    EXPECT_EQ(ini_getsection(0, buffer, sizeof buffer, path.c_str()), 0);
    EXPECT_STREQ(buffer, "");
    std::strcpy(buffer, "old");
    EXPECT_EQ(ini_getkey(nullptr, 0, buffer, sizeof buffer, path.c_str()), 0);
    EXPECT_STREQ(buffer, "");
  }
}

// Unlike a failed lookup, a bad argument gives neither the default nor an empty text: a null key,
// a null buffer, a size below 1 or a negative index returns 0 before anything is written.
TEST(iniReader, InvalidArgumentsGiveZeroAndLeaveBufferUntouched) {
  initest::TempDir dir;
  const std::string path = dir.path("args.ini");
  initest::writeFile(path, "k=1\n[S]\nk=2\n");
  char buffer[8] = "keep";
  EXPECT_EQ(ini_gets("S", nullptr, "dflt", buffer, sizeof buffer, path.c_str()),
            0);
  EXPECT_EQ(ini_gets("S", "k", "dflt", buffer, 0, path.c_str()), 0);
  EXPECT_EQ(ini_gets("S", "k", "dflt", buffer, -1, path.c_str()), 0);
  EXPECT_EQ(ini_gets("S", "k", "dflt", nullptr, 8, path.c_str()), 0);
  EXPECT_EQ(ini_getsection(-1, buffer, sizeof buffer, path.c_str()), 0);
  EXPECT_EQ(ini_getsection(0, buffer, 0, path.c_str()), 0);
  EXPECT_EQ(ini_getsection(0, nullptr, 8, path.c_str()), 0);
  EXPECT_EQ(ini_getkey("S", -1, buffer, sizeof buffer, path.c_str()), 0);
  EXPECT_EQ(ini_getkey("S", 0, buffer, 0, path.c_str()), 0);
  EXPECT_EQ(ini_getkey("S", 0, nullptr, 8, path.c_str()), 0);
  // One check is enough for all the calls, since nothing resets the buffer between them.
  EXPECT_STREQ(buffer, "keep");
}

// Digits are read up to the first character that does not fit, so "12abc" gives 12 and "0x1F"
// gives 0. Text without a number gives 0 as well, while an empty value or a missing key gives the
// default. Values out of range stop at the limits of long.
TEST(iniReader, GetlConvertsAsStrtolInBaseTen) {
  initest::TempDir dir;
  const std::string path = dir.path("numbers.ini");
  initest::writeFile(
      path,
      "[N]\nn=42\nneg=-17\nplus=+5\ntrail=12abc\nalpha=abc\n"
      "empty=\nquoted=\"8\"\nblank =   7   \nhex=0x1F\n"
      "big=99999999999999999999\nsmall=-99999999999999999999\n");
  const struct {
    const char *key;
    long expected;
  } cases[] = {
      {"n", 42},    {"neg", -17},  {"plus", 5},       {"trail", 12},
      {"alpha", 0}, {"empty", 99}, {"missing", 99},   {"quoted", 8},
      {"blank", 7}, {"hex", 0},    {"big", LONG_MAX}, {"small", LONG_MIN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    // The default 99 is not the number in any line of the file, so it can only come from the
    // fallback.
    EXPECT_EQ(ini_getl("N", c.key, 99, path.c_str()), c.expected);
  }
}

// Indexes count headers in file order, indented and repeated ones included, so the second [One]
// has index 3; "[NoClose" is not counted. The empty name at index 4 ends the list for good:
// [After] is not reported at index 5 either.
TEST(iniReader, GetsectionNumbersHeadersUntilAnEmptyName) {
  initest::TempDir dir;
  const std::string path = dir.path("sections.ini");
  initest::writeFile(path,
                      "a=1\n[One]\nx=1\n  [ Two ]\n[Three] ; note\n[NoClose\n"
                      "[One]\n[]\n[After]\n");
  const struct {
    int index;
    int size;
    const char *expected;
  } cases[] = {
      {0, 32, "One"}, {1, 32, " Two "}, {2, 32, "Three"}, {3, 32, "One"},
      {4, 32, ""},    {5, 32, ""},      {99, 32, ""},     {2, 3, "Th"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.index);
    char buffer[32];
    // Filled before each call so that a row expecting an empty text fails if the buffer is left
    // alone.
    std::strcpy(buffer, "old");
    EXPECT_EQ(ini_getsection(c.index, buffer, c.size, path.c_str()),
              static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
  }
}

// Comment lines and lines without a separator take no index, so k2 is number 1 although "nosep"
// stands before it. The line comes back as it stands, with separator, quotes and trailing text,
// less the outer blanks and the carriage return. The line with an empty key name ends the list, so
// k4 is not reached at index 3 or 4.
TEST(iniReader, GetkeyGivesWholeTrimmedKeyLinesUntilAnEmptyKeyName) {
  initest::TempDir dir;
  const std::string path = dir.path("keys.ini");
  initest::writeFile(path,
                      "u=0\n;c=1\n[S]\n;c=1\n# d=2\nk1=v1\nnosep\n"
                      "  k2 : v2  \r\n\nk3 = \"v3\" ; x\n=empty name\nk4=v4\n"
                      "[T]\nt=1\n[U]\n[V\nv=1\n");
  const struct {
    const char *section;
    int index;
    int size;
    const char *expected;
  } cases[] = {
      {"S", 0, 32, "k1=v1"},
      {"S", 1, 32, "k2 : v2"},
      {"s", 2, 32, "k3 = \"v3\" ; x"},
      {"S", 3, 32, ""},
      {"S", 4, 32, ""},
      {nullptr, 0, 32, "u=0"},
      {"", 0, 32, "u=0"},
      {nullptr, 1, 32, ""},
      {"T", 0, 32, "t=1"},
      {"T", 1, 32, ""},
      {"U", 0, 32, ""},
      {"X", 0, 32, ""},
      {"S", 0, 3, "k1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + " " +
                 std::to_string(c.index));
    char buffer[32];
    std::strcpy(buffer, "old");
    EXPECT_EQ(ini_getkey(c.section, c.index, buffer, c.size, path.c_str()),
              static_cast<int>(std::strlen(c.expected)));
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(iniReaderDeathTest, NullDefaultAborts) {
  // This style runs the test program anew for the dying statement instead of going on in a bare
  // fork, which keeps it reliable if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char buffer[8];
  // The process must end abnormally, with the argument's name in what it prints to standard error.
  EXPECT_DEATH(
      ini_gets("S", "k", nullptr, buffer, sizeof buffer, "/nonexistent"),
      "DefaultValue");
}

}  // namespace
