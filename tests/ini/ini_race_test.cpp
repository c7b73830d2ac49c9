// Two processes rewriting one INI file at the same moment: each sees the
// other's change, and nothing that neither touched is lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ini_test_support.h"
#include "xap/ini.h"

namespace {

// Runs two child processes that store keys in different sections of one file at once, a hundred
// times over, and counts the trials in which a key is lost. Both children block on a pipe until
// the parent closes it, so their rewrites overlap as far as possible; the parent then waits for
// both and reads every key back. A rewrite replaces the whole file, so a writer working from an
// outdated copy would drop the other's keys.
constexpr int kSections = 40;
constexpr int kKeys = 5;

std::string key(int s, int k) {
  return "key" + std::to_string(s) + "_" + std::to_string(k);
}

// Forks a writer that waits until the pipe gate is closed, then stores
// its keys in section `section`; returns its pid.
pid_t writer(const int gate[2], const std::string &path, int section,
             const char *name) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(gate[1]);
  char go;
  // End of file comes only when no process holds the write end, which is why the child closed its
  // own copy first.
  if (::read(gate[0], &go, 1) != 0) ::_exit(3);  // the gate opens at EOF
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    const std::string value = std::string(name) + std::to_string(i);
    // ok stands last so that a failed store does not stop the later ones from being tried.
    ok = ini_puts(("S" + std::to_string(section)).c_str(),
                  (std::string(name) + std::to_string(i)).c_str(),
                  value.c_str(), path.c_str()) == 1 &&
         ok;
  }
  ::_exit(ok ? 0 : 1);
}

TEST(iniWriterRace, ConcurrentWritersKeepEveryKeyAndBothUpdates) {
  initest::TempDir dir;
  const std::string path = dir.path("shared.ini");
  std::string before = "top=1\n";
  for (int s = 0; s < kSections; ++s) {
    before += "[S" + std::to_string(s) + "]\n";
    for (int k = 0; k < kKeys; ++k)
      before += key(s, k) + "=" + std::string(40, static_cast<char>('a' + k)) + "\n";
  }
  int damaged = 0;
  for (int trial = 0; trial < 100; ++trial) {
    // Written anew for each trial: keys left from the one before would hide a lost update.
    initest::writeFile(path, before);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t a = writer(gate, path, 3, "alpha");
    const pid_t b = writer(gate, path, 30, "beta");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ::close(gate[0]);
    ::close(gate[1]);  // both start now
    // Both writers must have ended before the file is read, or a rewrite could still be under way.
    for (const pid_t pid : {a, b}) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << trial;
    }
    bool intact = true;
    char buffer[64];
    for (int s = 0; s < kSections; ++s) {
      for (int k = 0; k < kKeys; ++k) {
        ini_gets(("S" + std::to_string(s)).c_str(), key(s, k).c_str(), "",
                 buffer, sizeof buffer, path.c_str());
        // The empty default makes a missing key differ from its expected 40 letters.
        intact = intact && buffer == std::string(40, static_cast<char>('a' + k));
      }
    }
    intact = intact && ini_getl(nullptr, "top", 0, path.c_str()) == 1;
    for (int i = 0; i < 3; ++i) {
      ini_gets("S3", ("alpha" + std::to_string(i)).c_str(), "", buffer,
               sizeof buffer, path.c_str());
      intact = intact && buffer == "alpha" + std::to_string(i);
      ini_gets("S30", ("beta" + std::to_string(i)).c_str(), "", buffer,
               sizeof buffer, path.c_str());
      intact = intact && buffer == "beta" + std::to_string(i);
    }
    if (!intact) ++damaged;
    EXPECT_FALSE(initest::temp_left(path)) << trial;
  }
  EXPECT_EQ(damaged, 0) << "of 100 trials";
}

}  // namespace
