// The runtime's start-up in child processes, inside a private network:
// xapInit refusing a bad UID before it opens a socket, and the UID and
// source address that xapInitFromINI makes from an INI file and its
// fallbacks.
#include "support/child.h"
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "xap/xap.h"

using namespace xaptest;

namespace {

// The socket descriptors open in this process.
int openSockets() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (const dirent *entry = readdir(dir)) {
    // The array starts zeroed and readlink is given one byte less than its size, because readlink
    // writes no terminator of its own.
    char link[64] = "";
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // An open socket's link reads like "socket:[12345]", so its first 7 characters decide. The "."
    // and ".." entries are not links, so readlink fails for them, and the descriptor of dir itself
    // leads to a directory; none of these is counted.
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
        std::strncmp(link, "socket:", 7) == 0)
      ++n;
  }
  closedir(dir);
  return n;
}

// Set in the child just before xapInit, so that sockets inherited from the parent are subtracted.
// It is a global because an atexit handler takes no arguments.
int socketsAtStart = 0;

void reportSockets() {
  std::printf("sockets opened: %d\n", openSockets() - socketsAtStart);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Start-up in child processes, inside the private network

TEST(DeviceStartUp, UidOfWrongLengthEndsWithStatus1BeforeAnySocket) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  // Lengths 7, 9 and 0, then a null pointer: one character either side of the required 8, and both
  // forms of no UID.
  const char *uids[] = {"FF12340", "FF1234000", "", nullptr};
  for (const char *uid : uids) {
    const ChildResult result = runInChild([uid] {
      setLoglevel(XAP_LOG_DBG);
      socketsAtStart = openSockets();
      // Must come before xapInit, which is expected to end the process: the count is then printed
      // by exit itself.
      std::atexit(reportSockets);
      xapInit("acme.test.uid", uid, kInterface);
      std::printf("xapInit returned\n");
    });
    const std::string row = uid != nullptr ? uid : "(null)";
    EXPECT_EQ(result.exitCode, 1) << row << "\n" << result.output;
    // rfind at position 0 matches only at the very start, so even at debug level nothing may be
    // logged before the critical line.
    EXPECT_EQ(result.output.rfind("[crt][xap/init.cpp:", 0), 0u) << row;
    EXPECT_NE(result.output.find("] UID must be of length 8\n"),
              std::string::npos)
        << row;
    EXPECT_NE(result.output.find("sockets opened: 0\n"), std::string::npos)
        << row << "\n" << result.output;
    EXPECT_EQ(result.output.find("xapInit returned"), std::string::npos) << row;
  }
}

struct StartUpResult {
  int exitCode;
  std::string output;
};

// xapInitFromINI in a child on interface va; the child prints the
// identity it got.
StartUpResult startFromIni(const char *prefix, const char *name,
                           const char *defaultUid, const std::string &ini) {
  const ChildResult result = runInChild([&] {
    xapInitFromINI("device", prefix, name, defaultUid, kInterface, ini.c_str());
    // Reached only when start-up succeeds; a refused UID ends the child first, with status 1 and
    // no uid line.
    std::printf("uid=%s source=%s\n", xapGetUID(), xapGetSource());
  });
  return {result.exitCode, result.output};
}

// The UID is "FF", the digits, then "00". Digits from the file, or the default when the file gives
// none, are cut to 4 and then checked: "00a1ff" gives FF00a100. Digits that fail the check are
// logged and replaced by the caller's default, uncut and unchecked: "zz" with default "12345"
// makes FF1234500, 9 characters, which xapInit refuses.
TEST(DeviceStartUp, UidFromIniFileAndItsFallbacks) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  TempDir dir;
  struct Row {
    const char *file;        // text of the INI file, or null for none
    const char *defaultUid;  // the caller's default digits
    const char *uid;         // UID made, or null when start-up ends
    const char *logged;      // the "invalid uid" text, or null for none
  } rows[] = {
      {"[device]\nuid=00a1\n", "1234", "FF00a100", nullptr},
      {"[device]\nuid=00a1ff\n", "1234", "FF00a100", nullptr},  // cut to 4
      {"[device]\nuid=12G4\n", "1234", "FF123400", "12G4"},
      {"[device]\nuid=12\n", "1234", "FF123400", "12"},
      {"[device]\nuid=\n", "1234", "FF123400", ""},
      {"[other]\nuid=00a1\n", "1234", "FF123400", nullptr},  // other section
      {nullptr, "BEEF", "FFBEEF00", nullptr},
      {nullptr, "zz99", "FFzz9900", "zz99"},      // used all the same
      {nullptr, "abcde", "FFabcd00", nullptr},    // the default is cut too
      {nullptr, "abc", nullptr, "abc"},           // 7 characters: refused
      {"[device]\nuid=zz\n", "12345", nullptr, "zz"},  // whole: 9 characters
  };
  int n = 0;
  for (const Row &r : rows) {
    // The counter gives each row a file of its own, while "missing.ini" is never created.
    const std::string ini = r.file != nullptr
                                ? dir.file("uid" + std::to_string(n++) + ".ini", r.file)
                                : dir.path("missing.ini");
    const StartUpResult got = startFromIni("a.b", "c", r.defaultUid, ini);
    const std::string row = std::string(r.file != nullptr ? r.file : "(no file)") +
                            " default " + r.defaultUid;
    if (r.uid != nullptr) {
      EXPECT_EQ(got.exitCode, 0) << row << got.output;
      EXPECT_NE(got.output.find(std::string("uid=") + r.uid + " source=a.b.c\n"),
                std::string::npos)
          << row << "\n" << got.output;
    } else {
      EXPECT_EQ(got.exitCode, 1) << row << got.output;
      // Searched for anywhere, not just at the start, since an "invalid uid" error may come before
      // it, as in the "12345" row.
      EXPECT_NE(got.output.find("[crt]"), std::string::npos) << row;
      EXPECT_NE(got.output.find("] UID must be of length 8\n"), std::string::npos)
          << row << "\n" << got.output;
    }
    // An empty string differs from null here: for "uid=" the message must appear with nothing
    // after "invalid uid ", while null demands that no such message appears.
    if (r.logged != nullptr) {
      EXPECT_NE(got.output.find(std::string("[err][xap/init.cpp:")),
                std::string::npos)
          << row;
      EXPECT_NE(got.output.find(std::string("] invalid uid ") + r.logged + "\n"),
                std::string::npos)
          << row << "\n" << got.output;
    } else {
      EXPECT_EQ(got.output.find("invalid uid"), std::string::npos)
          << row << "\n" << got.output;
    }
  }
}

TEST(DeviceStartUp, SourceAddressFromPrefixInstanceAndName) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  TempDir dir;
  // Sizes chosen around the 127 characters a source can hold. 127 leave no room for ".c"; 120
  // leave room for 7 more, ".kitche", so the "n" and the name are lost.
  const std::string p127(127, 'p');
  const std::string p120(120, 'q');
  // One dot ending the prefix is not doubled, but a dot ending the instance is kept, giving
  // "kitchen..c". A missing or empty instance adds no part of its own, whereas an empty name still
  // leaves its dot.
  struct Row {
    std::string prefix;
    const char *instance;  // null: no file at all
    std::string name;
    std::string source;
  } rows[] = {
      {"a.b", nullptr, "c", "a.b.c"},
      {"a.b", "", "c", "a.b.c"},
      {"a.b.", nullptr, "c", "a.b.c"},
      {"a.b.", "", "c", "a.b.c"},
      {"a.b", "kitchen", "c", "a.b.kitchen.c"},
      {"a.b.", "kitchen", "c", "a.b.kitchen.c"},
      {"a.b", "kitchen.", "c", "a.b.kitchen..c"},
      {"a.b", "kitchen", "", "a.b.kitchen."},
      {p127 + "xyz", nullptr, "c", p127},                   // the prefix alone
      {p120, "kitchen", "c", p120 + ".kitche"},             // cut at 127
  };
  int n = 0;
  for (const Row &r : rows) {
    const std::string ini =
        r.instance != nullptr
            ? dir.file("src" + std::to_string(n++) + ".ini",
                       std::string("[device]\nuid=00a1\n[xap]\ninstance=") +
                           r.instance + "\n")
            : dir.path("missing.ini");
    // The default equals the uid written to the files, so the same UID is expected with or without
    // a file and only the source varies.
    const StartUpResult got =
        startFromIni(r.prefix.c_str(), r.name.c_str(), "00a1", ini);
    EXPECT_EQ(got.exitCode, 0) << got.output;
    // The newline in the searched text marks the end of the source, so one that was not cut where
    // expected fails to match.
    EXPECT_NE(got.output.find("uid=FF00a100 source=" + r.source + "\n"),
              std::string::npos)
        << r.prefix << " / " << (r.instance ? r.instance : "(no file)") << " / "
        << r.name << "\n"
        << got.output;
  }
}

}  // namespace
