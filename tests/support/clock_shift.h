// The clock shim's side in a test: a file whose text is the shift of the
// wall clock, in seconds, of the programs started with the shim
// (clock_shift.c) preloaded and XAP_TEST_CLOCK_SHIFT naming the file.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace xaptest {

// Removed when it goes.
class ShiftFile {
 public:
  ShiftFile() {
    char pattern[] = "/tmp/xap-clock-shift-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    path_ = pattern;
    set(0);
  }
  ~ShiftFile() { unlink(path_.c_str()); }
  ShiftFile(const ShiftFile &) = delete;
  ShiftFile &operator=(const ShiftFile &) = delete;
  void set(long seconds) const { std::ofstream(path_) << seconds << "\n"; }
  const std::string &path() const { return path_; }
  // The arguments that start a program with the shim reading this file.
  std::vector<std::string> preload(const char *shim) const {
    return {"/usr/bin/env", std::string("LD_PRELOAD=") + shim,
            "XAP_TEST_CLOCK_SHIFT=" + path_};
  }

 private:
  std::string path_;
};

}  // namespace xaptest
