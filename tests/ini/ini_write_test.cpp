// Rewriting INI files: ini_puts and ini_putl.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>

#include "ini_test_support.h"
#include "xap/ini.h"

namespace {

using initest::c_str;

// Checks byte for byte what a store or a deletion leaves in the file, and that a refused or failed
// request leaves the file as it was. The table covers the layout rules: its test body writes the
// row's starting file, if there is one, makes one request and compares the whole result. The
// single tests after it add what a table cannot set up: permissions, ownership, symbolic links,
// line length limits and failing reads and writes. A rewrite goes through a temporary file that is
// renamed over the old one, which is why many tests also look for leftovers. Children are forked
// where a limit or a change of user must not stick to the test process.
struct WriteCase {
  const char *name;
  std::optional<std::string> before;  // nothing: no file
  std::optional<std::string> section;
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::optional<std::string> after;  // nothing: still no file
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class iniWriterRequest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(iniWriterRequest, LeavesExactFileContent) {
  const WriteCase &c = GetParam();
  initest::TempDir dir;
  const std::string path = dir.path("write.ini");
  if (c.before) initest::writeFile(path, *c.before);

  // The result is 1 also when a deletion finds nothing to delete, or no file at all: the file
  // already is as requested.
  EXPECT_EQ(
      ini_puts(c_str(c.section), c_str(c.key), c_str(c.value), path.c_str()),
      1);
  // Both sides are optional, so a row without an expected text demands that no file exists.
  EXPECT_EQ(initest::readBytes(path), c.after);
  EXPECT_FALSE(initest::temp_left(path));
}

// A null key deletes the whole section, whatever the value is; a null value deletes the key. A
// rewrite drops leading blanks and empty lines and puts one empty line before a header, except
// where a deletion ends right before it. A key added at the end of an existing file is preceded by
// a line end: after "x=1" without one it completes that line, after "x=1\n" it leaves an empty
// line. The same rule makes an empty file start with one, while a newly made file does not.
INSTANTIATE_TEST_SUITE_P(
    Requests, iniWriterRequest,
    ::testing::Values(
        WriteCase{"StoreCreatesFileWithHeaderAndKey", std::nullopt, "S", "k",
                  "v", "[S]\nk=v\n"},
        WriteCase{"StoreCreatesFileNullSection", std::nullopt, std::nullopt,
                  "k", "v", "k=v\n"},
        WriteCase{"StoreCreatesFileEmptySection", std::nullopt, "", "k", "v",
                  "k=v\n"},
        WriteCase{"DeleteKeyMakesNoFile", std::nullopt, "S", "k", std::nullopt,
                  std::nullopt},
        WriteCase{"DeleteSectionMakesNoFile", std::nullopt, "S", std::nullopt,
                  "v", std::nullopt},
        WriteCase{"StoreIntoEmptyFile", "", "S", "k", "v", "\n[S]\nk=v\n"},
        WriteCase{"StoreIntoEmptyFileNullSection", "", std::nullopt, "k", "v",
                  "\nk=v\n"},
        WriteCase{"ReplaceTakesCallersSpellingFirstLineOnly",
                  "[S]\n  KEY = old \nkey=second\n", "s", "key", "new",
                  "[S]\nkey=new\nkey=second\n"},
        WriteCase{"ReplaceColonLine", "[S]\nk: old\n", "S", "k", "new",
                  "[S]\nk=new\n"},
        WriteCase{"ReplaceInUnnamedPart", "a=1\n[A]\nx=1\n", std::nullopt, "a",
                  "2", "a=2\n\n[A]\nx=1\n"},
        WriteCase{"ReplaceInFirstOfDuplicateSections", "[A]\nk=1\n[A]\nk=2\n",
                  "A", "k", "3", "[A]\nk=3\n\n[A]\nk=2\n"},
        WriteCase{"AddToMiddleSection", "[A]\nx=1\n\n[B]\ny=2\n", "A", "k", "v",
                  "[A]\nx=1\nk=v\n\n[B]\ny=2\n"},
        WriteCase{"AddToLastSectionWithLineEnd", "[A]\nx=1\n", "A", "k", "v",
                  "[A]\nx=1\n\nk=v\n"},
        WriteCase{"AddToLastSectionWithoutLineEnd", "[A]\nx=1", "A", "k", "v",
                  "[A]\nx=1\nk=v\n"},
        WriteCase{"AddToUnnamedPartBeforeFirstHeader", "[A]\nx=1\n",
                  std::nullopt, "k", "v", "k=v\n\n[A]\nx=1\n"},
        WriteCase{"AddMissingSection", "[A]\nx=1\n", "B", "k", "v",
                  "[A]\nx=1\n\n[B]\nk=v\n"},
        WriteCase{"ValueWrittenUnchanged", std::nullopt, "S", "k", " \"q\" ",
                  "[S]\nk= \"q\" \n"},
        WriteCase{"CopiedLinesKeepTheirLineEnds", "[A]\r\nx=1\r\n", "A", "k",
                  "v", "[A]\r\nx=1\r\n\nk=v\n"},
        WriteCase{"DeleteKeyFirstLineOnly", "[A]\nk=1\nK=2\nx=3\n", "A", "k",
                  std::nullopt, "[A]\nK=2\nx=3\n"},
        WriteCase{"DeleteOnlyLineOfUnnamedPart", "k=1\n[A]\nx=1\n",
                  std::nullopt, "k", std::nullopt, "\n[A]\nx=1\n"},
        WriteCase{"DeleteMissingKeyJoinsNextHeader", "[A]\nx=1\n\n[B]\ny=2\n",
                  "A", "k", std::nullopt, "[A]\nx=1\n[B]\ny=2\n"},
        WriteCase{"DeleteSectionWithComments",
                  "[A]\nx=1\n\n[B]\n;c\ny=2\n\n[C]\nz=3\n", "b", std::nullopt,
                  std::nullopt, "[A]\nx=1\n[C]\nz=3\n"},
        WriteCase{"DeleteLastSection", "[A]\nx=1\n[B]\ny=2\n", "B",
                  std::nullopt, std::nullopt, "[A]\nx=1\n"},
        WriteCase{"DeleteMissingSectionRewrites", "[A]\n  x=1\n\n\n", "B",
                  std::nullopt, std::nullopt, "[A]\nx=1\n"},
        WriteCase{"DeleteUnnamedPart", "a=1\n;c\nb=2\n[A]\nx=1\n", std::nullopt,
                  std::nullopt, std::nullopt, "[A]\nx=1\n"},
        WriteCase{"RewriteNormalisesHandEditedFile",
                  "  top=1\n\n\n[A]\n   x = 1\n\n[B]\n\ny=2\n\n [C]\n", "B",
                  "y", "3", "top=1\n\n[A]\nx = 1\n\n[B]\ny=3\n\n[C]\n"}),
    [](const ::testing::TestParamInfo<WriteCase> &info) {
      return std::string(info.param.name);
    });

// LONG_MIN is the hard row: its positive counterpart does not fit into a long, so a conversion
// that simply negates the number first would overflow.
TEST(iniWriter, PutlWritesPlainDecimal) {
  initest::TempDir dir;
  const std::string path = dir.path("numbers.ini");
  const struct {
    long value;
    const char *text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {1234567890, "1234567890"},
      {LONG_MAX, LONG_MAX == 2147483647L ? "2147483647" : "9223372036854775807"},
      {LONG_MIN,
       LONG_MIN == -2147483647L - 1 ? "-2147483648" : "-9223372036854775808"},
  };
  // The last two rows choose their text by the width of long and know only these two widths.
  static_assert(LONG_MAX == 2147483647L || LONG_MAX == 9223372036854775807L,
                "a 32- or 64-bit long");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Without this the next row would replace a line in the old file instead of creating a new
    // one.
    std::remove(path.c_str());
    EXPECT_EQ(ini_putl("N", "n", c.value, path.c_str()), 1);
    EXPECT_EQ(initest::readBytes(path), std::string("[N]\nn=") + c.text + "\n");
    // Read back with a default that no row stores, so a lookup that finds nothing cannot pass.
    EXPECT_EQ(ini_getl("N", "n", 99, path.c_str()), c.value);
  }
}

// A read-only file (0444, 0400) is rewritten all the same: the rename
// needs only the directory's permission.
TEST(iniWriter, RewriteKeepsPermissionBitsAndOwner) {
  initest::TempDir dir;
  const std::string path = dir.path("mode.ini");
  // A fixed mask makes the result independent of the caller's. With 022, a file merely created
  // with mode 0666 would end up as 0644, so that row shows that the bits are set explicitly. The
  // mask belongs to the whole process and is put back at the end.
  const mode_t old_umask = ::umask(022);
  for (const mode_t mode :
       {mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0400}, mode_t{0444}}) {
    SCOPED_TRACE(mode);
    initest::writeFile(path, "[S]\npw=secret\n");
    // Set by chmod, which the mask does not touch, unlike the mode given when a file is created.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(ini_puts("S", "pw", "changed", path.c_str()), 1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 leaves out the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(initest::readBytes(path), "[S]\npw=changed\n");
    // Removed so that the next round creates its file: an unprivileged process could not open the
    // read-only one for writing.
    std::remove(path.c_str());
  }
  if (::geteuid() == 0) {  // only a privileged process can keep another owner
    initest::writeFile(path, "[S]\nk=1\n");
    // User and group get different numbers, so that mixing them up would show.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    EXPECT_EQ(ini_puts("S", "k", "2", path.c_str()), 1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  ::umask(old_umask);
}

// A line break would add lines nobody asked for; a stored key that begins
// with "[" would read as a header and hide the keys after it.
TEST(iniWriter, LineBreakInRequestIsRefused) {
  initest::TempDir dir;
  const std::string path = dir.path("breaks.ini");
  const std::string before = "[S]\nk=1\n";
  // Carriage return counts as a line break like the line feed, and the rule holds for deletions
  // too, where the text would only be searched for. A key is checked behind its leading blanks: "
  // \t[x" is refused although "[" is its third character.
  const struct {
    const char *section;
    const char *key;
    const char *value;
  } cases[] = {
      {"S\n[T]", "k", "v"},      {"S", "k\nx", "v"},    {"S", "k", "v\nx=1"},
      {"S", "k", "v\r"},         {"S\r", "k", nullptr}, {"S", "k\r", nullptr},
      {"S\n", nullptr, nullptr}, {nullptr, "k", "\n"},
      {nullptr, "[S]", "v"},     {"S", " \t[x", "v"},
  };
  for (const auto &c : cases) {
    // PrintToString shows line breaks as escapes, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(c.section ? c.section : "(null)") +
                 " " + ::testing::PrintToString(c.key ? c.key : "(null)") +
                 " " + ::testing::PrintToString(c.value ? c.value : "(null)"));
    initest::writeFile(path, before);
    EXPECT_EQ(ini_puts(c.section, c.key, c.value, path.c_str()), 0);
    EXPECT_EQ(initest::readBytes(path), before);
    const std::string fresh = dir.path("fresh.ini");
    // The same request on a file that does not exist. A valid deletion would return 1 here, so 0
    // shows that the request is judged before the file matters.
    EXPECT_EQ(ini_puts(c.section, c.key, c.value, fresh.c_str()), 0);
    EXPECT_FALSE(initest::exists(fresh));
  }
}

// Lines longer than 510 characters before the line end: an exact fit of
// 511, one whose line end would be a piece of its own, one whose second
// piece begins with "[" and one of several pieces, in sections that are
// copied, searched and deleted.
TEST(iniWriter, LongLinesCarriedOverUnchanged) {
  initest::TempDir dir;
  const std::string path = dir.path("long.ini");
  // "fit=" and 506 letters are 510 characters, with the line end 511: exactly one piece.
  const std::string fit =
      "fit=" + std::string(506, 'f') + "\n";  // 510 + line end
  // One character more: the piece of 511 is full and the line end alone makes up the second.
  const std::string split =
      "split=" + std::string(505, 's') + "\n";  // 511 + line end
  // "   c=" and 506 letters fill the first piece, so the second is "[X]", which must not be taken
  // for a header. The leading blanks stay as well, although those of a short line are dropped.
  const std::string bracket = "   c=" + std::string(506, 'b') + "[X]\n";
  // 1502 characters with the line end, read as pieces of 511, 511 and 480.
  const std::string comment = ";" + std::string(1500, 'c') + "\n";
  const std::string replaced = "k=" + std::string(700, 'o') + "\n";
  // The cases depend on these exact lengths, so an edit of the texts above that shifts them stops
  // the test here.
  ASSERT_EQ(fit.size(), 511u);
  ASSERT_EQ(split.size(), 512u);
  // The line of two blanks before [B] counts as empty: it is dropped, and the header gets its own
  // empty line instead.
  const std::string before = "[A]\n" + split + bracket + "  \n[B]\n" + comment +
                             replaced + fit + "[C]\n" + comment + "x=1\n" +
                             "[D]\n" + split;

  initest::writeFile(path, before);
  // The old line of k is 703 characters long, two pieces. Both must go, or the rest of the old
  // value would stay behind as a line.
  EXPECT_EQ(ini_puts("B", "k", "new", path.c_str()), 1);
  const std::string replaced_k = "[A]\n" + split + bracket + "\n[B]\n" +
                                 comment + "k=new\n" + fit + "\n[C]\n" +
                                 comment + "x=1\n" + "\n[D]\n" + split;
  EXPECT_EQ(initest::readBytes(path), replaced_k);

  // Goes on from the file just rewritten. [D] is searched to its end without the long line being
  // mistaken for z, and the new key follows after an empty line.
  EXPECT_EQ(ini_puts("D", "z", "1", path.c_str()), 1);
  EXPECT_EQ(initest::readBytes(path), replaced_k + "\nz=1\n");

  initest::writeFile(path, before);
  // The comment in [C] has to disappear with all its pieces, while the equal one in [B] stays.
  EXPECT_EQ(ini_puts("C", nullptr, nullptr, path.c_str()), 1);
  EXPECT_EQ(initest::readBytes(path), "[A]\n" + split + bracket + "\n[B]\n" +
                                          comment + replaced + fit + "[D]\n" +
                                          split);

  initest::writeFile(path, before);
  // Deleting the long line must take its second piece along too, and leave the long comment before
  // it and the full piece after it alone.
  EXPECT_EQ(ini_puts("B", "k", nullptr, path.c_str()), 1);
  EXPECT_EQ(initest::readBytes(path), "[A]\n" + split + bracket + "\n[B]\n" +
                                          comment + fit + "\n[C]\n" + comment +
                                          "x=1\n" + "\n[D]\n" + split);
}

// A store whose line would not read back as written is refused, the file
// untouched: a key line of more than 509 characters before its line end
// (the writer would cut it, or the reader take it in pieces), a section
// name of more than 507 characters.
TEST(iniWriter, StoreBeyondTheLineLimitIsRefused) {
  initest::TempDir dir;
  const std::string path = dir.path("limit.ini");
  const std::string before = "[A]\nk=old\nx=1\n[B]\ny=2\n";
  // Key name, equals sign and value count together: 1 + 1 + 507 is 509 and is stored, 508 letters
  // make 510 and are refused. The limit is tried at each place where a key line is written: over
  // an old line, before the next header, at the end of the file and below a new header.
  const struct {
    const char *where;
    const char *section;
    const char *key;
    size_t valueLength;
    bool stored;
  } rows[] = {
      {"replace", "A", "k", 506, true},     {"replace", "A", "k", 507, true},
      {"replace", "A", "k", 508, false},    {"replace", "A", "k", 600, false},
      {"before header", "A", "n", 507, true},
      {"before header", "A", "n", 508, false},
      {"at the end", "B", "n", 507, true},  {"at the end", "B", "n", 508, false},
      {"new section", "C", "n", 507, true},
      {"new section", "C", "n", 1000, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.where) + " " + std::to_string(row.valueLength));
    const std::string value(row.valueLength, 'v');
    initest::writeFile(path, before);
    EXPECT_EQ(ini_puts(row.section, row.key, value.c_str(), path.c_str()),
              row.stored ? 1 : 0);
    // Large enough for the longest value in the table, so that a cut value would be the writer's
    // doing and not the buffer's.
    char buffer[2048];
    ini_gets(row.section, row.key, "(none)", buffer, sizeof buffer, path.c_str());
    if (row.stored) {
      EXPECT_EQ(buffer, value);
    } else {
      // A refusal must come without any rewrite: even the layout, with no empty line before [B],
      // is unchanged.
      EXPECT_EQ(initest::readBytes(path), before);
    }
    // Every other key reads back as before.
    ini_gets("B", "y", "(none)", buffer, sizeof buffer, path.c_str());
    EXPECT_STREQ(buffer, "2");
  }
  // The brackets count as well: 507 letters make a header of 509 characters, 508 make one of 510.
  for (const size_t length : {507u, 508u, 600u}) {
    SCOPED_TRACE("section name " + std::to_string(length));
    const std::string section(length, 's');
    initest::writeFile(path, before);
    EXPECT_EQ(ini_puts(section.c_str(), "k", "v", path.c_str()),
              length <= 507 ? 1 : 0);
    if (length <= 507) {
      EXPECT_EQ(ini_getl(section.c_str(), "k", 0, path.c_str()), 0)
          << "v is no number";
      char buffer[8];
      ini_gets(section.c_str(), "k", "", buffer, sizeof buffer, path.c_str());
      EXPECT_STREQ(buffer, "v");
    } else {
      EXPECT_EQ(initest::readBytes(path), before);
    }
  }
}

// An INI file that is a symbolic link (the configuration kept elsewhere):
// the rewrite replaces the file the link names, through relative links and
// chains of them, and the links stay links.
TEST(iniWriter, RewriteThroughSymbolicLinksKeepsTheLinks) {
  initest::TempDir dir;
  ASSERT_EQ(::mkdir(dir.path("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.path("keep").c_str(), 0755), 0);
  const std::string target = dir.path("keep/real.ini");
  const std::string link = dir.path("etc/lamp.ini");
  const std::string chain = dir.path("chain.ini");
  initest::writeFile(target, "[S]\nk=1\nx=2\n");
  // A relative target counts from the directory of the link, etc, and not from the working
  // directory of the process.
  ASSERT_EQ(::symlink("../keep/real.ini", link.c_str()), 0);
  // chain names link, which names the real file: two steps to follow.
  ASSERT_EQ(::symlink(link.c_str(), chain.c_str()), 0);

  EXPECT_EQ(ini_puts("S", "k", "2", link.c_str()), 1);
  EXPECT_EQ(ini_puts("S", "n", "3", chain.c_str()), 1);
  // Both stores have arrived in the one real file, the first as a replaced line and the second as
  // a key added at the end.
  EXPECT_EQ(initest::readBytes(target), "[S]\nk=2\nx=2\n\nn=3\n");
  for (const std::string &path : {link, chain}) {
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link was intact.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << path;
    EXPECT_FALSE(initest::temp_left(path)) << path;
  }
  EXPECT_FALSE(initest::temp_left(target));

  // A link to a file not made yet: the store makes the file it names.
  const std::string dangling = dir.path("etc/new.ini");
  // The target's directory exists but the file does not, so the path can be followed only by
  // reading the link.
  ASSERT_EQ(::symlink("../keep/new.ini", dangling.c_str()), 0);
  EXPECT_EQ(ini_puts("S", "k", "v", dangling.c_str()), 1);
  EXPECT_EQ(initest::readBytes(dir.path("keep/new.ini")), "[S]\nk=v\n");
  struct stat st;
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A process running as root follows only links owned by root: a link that
// another user planted cannot make it replace an unrelated file.
TEST(iniWriter, RootRefusesALinkOwnedByAnotherUser) {
  // Giving a link to another user takes privileges, and the rule is about a process that runs as
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as in CI";
  initest::TempDir dir;
  const std::string target = dir.path("shadow");
  const std::string link = dir.path("planted.ini");
  initest::writeFile(target, "root:x:0:0\n");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // lchown changes the owner of the link; chown would follow it and change the target instead.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ini_puts("S", "k", "v", link.c_str()), 0);
  // A deletion rewrites the file just as a store does, so it has to be refused too.
  EXPECT_EQ(ini_puts("S", nullptr, nullptr, link.c_str()), 0);
  EXPECT_EQ(initest::readBytes(target), "root:x:0:0\n");
  EXPECT_FALSE(initest::temp_left(target));

  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);  // root's own link is followed
  EXPECT_EQ(ini_puts("S", "k", "v", link.c_str()), 1);
  // The same link with another owner is accepted, which shows that the owner alone made the
  // difference. The target has no section S, so one is added at its end.
  EXPECT_EQ(initest::readBytes(target), "root:x:0:0\n\n[S]\nk=v\n");
}

TEST(iniWriter, ReadErrorKeepsFileAndDropsTemporaryFile) {
  initest::TempDir dir;
  // A directory opens for reading, and every read of it fails; reached
  // through a symbolic link, whose target is what the rewrite replaces.
  const std::string target = dir.path("directory");
  const std::string path = dir.path("link.ini");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // The failing read must not pass for an empty file, which would let the store go ahead with
  // nothing but the new key.
  EXPECT_EQ(ini_puts("S", "k", "v", path.c_str()), 0);
  EXPECT_EQ(ini_puts("S", "k", nullptr, path.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(initest::temp_left(path));
}

TEST(iniWriter, WriteErrorKeepsFileAndDropsTemporaryFile) {
  initest::TempDir dir;
  const std::string path = dir.path("full.ini");
  // The text comes to 1194 bytes, well above the limit of 256 set below, so a rewrite cannot fit.
  std::string before = "[S]\n";
  for (int i = 0; i < 100; ++i)
    before += "key" + std::to_string(i) + "=value\n";
  initest::writeFile(path, before);

  // A file size limit below the file's size makes the writes fail, as a
  // full disk would.
  const pid_t pid = ::fork();
  // The limit is set in a child because it holds for the whole process, and an unprivileged
  // process cannot raise its hard limit again.
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process when the limit is passed; ignored, it lets the write
    // fail with an error that ini_puts can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {256, 256};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(ini_puts("S", "new", "1", path.c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a normal exit from death by a signal. Exit status 1 then means that the store claimed
  // success, and 2 that the limit could not be set.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "ini_puts did not report the failure";
  EXPECT_EQ(initest::readBytes(path), before);
  EXPECT_FALSE(initest::temp_left(path));
}

TEST(iniWriter, UnwritableTemporaryFileKeepsFile) {
  initest::TempDir dir;
  // The temporary name of the longest file name is too long to be made.
  const std::string path = dir.path(initest::longest_name());
  initest::writeFile(path, "[S]\nk=1\n");
  // Both a store and a deletion need the temporary file, so both report failure and neither writes
  // to the old file directly.
  EXPECT_EQ(ini_puts("S", "k", "2", path.c_str()), 0);
  EXPECT_EQ(ini_puts("S", nullptr, nullptr, path.c_str()), 0);
  EXPECT_EQ(initest::readBytes(path), "[S]\nk=1\n");

  // A name that ends in "~" is its own temporary name: refused.
  const std::string tilde = dir.path("backup~");
  initest::writeFile(tilde, "[S]\nk=1\n");
  EXPECT_EQ(ini_puts("S", "k", "2", tilde.c_str()), 0);
  EXPECT_EQ(initest::readBytes(tilde), "[S]\nk=1\n");
}

// A missing file is created by a store, so a file that exists but cannot be read must be told
// apart from it; otherwise the store would replace it with one that holds nothing but the new key.
TEST(iniWriter, UnreadableExistingFileIsNotReplaced) {
  initest::TempDir dir;
  const std::string path = dir.path("locked.ini");
  initest::writeFile(path, "[S]\nk=1\n");
  // Write permission alone: opening the file for reading fails for its owner too.
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);

  // A privileged process reads any file: the requests run in a child that
  // has given up its privileges.
  const uid_t nobody = 65534;
  if (::geteuid() == 0) {
    // The child gets the directory as well, so that it could make a temporary file and rename it.
    // A refusal then comes from the unreadable file and not from the directory.
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user is changed, the process no longer has the right to
    // change its group.
    if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
      ::_exit(2);
    }
    // Replacing a key, deleting a key and deleting a section must each be refused; the first one
    // accepted makes the child exit with 1.
    const bool refused = ini_puts("S", "k", "2", path.c_str()) == 0 &&
                         ini_puts("S", "k", nullptr, path.c_str()) == 0 &&
                         ini_puts("S", nullptr, nullptr, path.c_str()) == 0;
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read permission is given back so that the check below can open the file when the tests run
  // without privileges.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(initest::readBytes(path), "[S]\nk=1\n");
  EXPECT_FALSE(initest::temp_left(path));
}

// A null file name is treated as a programming error and ends the process, unlike the refused
// requests above, which return 0.
TEST(iniWriterDeathTest, NullFilenameAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ini_puts("S", "k", "v", nullptr), "Filename");
}

}  // namespace
