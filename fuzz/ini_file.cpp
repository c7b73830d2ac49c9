/*
 * Keeps one scratch INI file per process in a directory of its own, made the first time iniPath()
 * is called; reading, writing and the existence test all go through that call, so they work in any
 * order.
 */
#include "ini_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "check.h"

namespace fuzz {
namespace {

std::string gDir;
std::string gPath;

void cleanUp() {
  // The file goes first: rmdir removes only an empty directory.
  removeIni();
  rmdir(gDir.c_str());
}

}  // namespace

const char *iniPath() {
  if (gPath.empty()) {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // mkdtemp fills in the X's in place, so pattern then holds the real name.
    std::string pattern = std::string(base) + "/xap-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    gDir = pattern;
    gPath = gDir + "/test.ini";
    std::atexit(cleanUp);
  }
  return gPath.c_str();
}

void writeIni(const std::string &content) {
  std::FILE *fp = std::fopen(iniPath(), "wb");
  FUZZ_CHECK(fp != nullptr);
  FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), fp) ==
             content.size());
  FUZZ_CHECK(std::fclose(fp) == 0);
}

void removeIni() {
  if (gPath.empty()) return;
  std::remove(gPath.c_str());
}

bool iniExists() { return access(iniPath(), F_OK) == 0; }

std::string readIni() {
  std::ifstream in(iniPath(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace fuzz
