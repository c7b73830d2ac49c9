// A rewrite killed at any moment leaves the INI file whole: a child process
// rewrites one key in a loop and is killed with SIGKILL at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "ini_test_support.h"
#include "xap/ini.h"

namespace {

// The file as the writer lays it out, so a rewrite changes nothing but
// the counter's digits. Enough lines that a rewrite takes a while.
std::string content(long counter) {
  std::string text = "[first]\n";
  for (int i = 0; i < 40; ++i)
    text += "a" + std::to_string(i) + "=alpha " + std::to_string(i) + "\n";
  text += "\n[counter]\n;the value below changes\nvalue=" +
          std::to_string(counter) + "\n";
  for (int i = 0; i < 40; ++i) text += "b" + std::to_string(i) + "=beta\n";
  text += "\n[last]\nz=omega\n";
  return text;
}

TEST(iniWriterCrash, KilledRewriteLeavesOldOrNewFile) {
  initest::TempDir dir;
  const std::string path = dir.path("crash.ini");
  initest::writeFile(path, content(0));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 4000);

  constexpr int kKills = 200;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(40);
  long last = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "after " << kill << " kills";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(10);  // a child that somehow escapes the kill ends by itself
      long counter = ini_getl("counter", "value", -1000000, path.c_str());
      for (int i = 0; i < 100000; ++i) {
        if (ini_putl("counter", "value", ++counter, path.c_str()) != 1)
          ::_exit(3);
      }
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself, status " << status;

    const auto now = initest::readBytes(path);
    ASSERT_TRUE(now.has_value()) << "no file after kill " << kill;
    const long value = ini_getl("counter", "value", -1, path.c_str());
    ASSERT_GE(value, last) << "after kill " << kill;
    ASSERT_EQ(*now, content(value)) << "after kill " << kill;
    last = value;
  }
  EXPECT_GT(last, 0) << "the child never completed a rewrite";
}

}  // namespace
