// Private to the runtime: the copies start-up and the command line keep for
// the life of the process, where running out of memory ends the process.
#pragma once

#include "xap/xap.h"

#include <cstdlib>
#include <cstring>

namespace xap {
// Internal linkage: each file that uses these has its own, and the
// library exports nothing more.
namespace {

// Ends the process with status 1 after a crt line.
[[noreturn]] inline void outOfMemory() {
  xapLog(XAP_LOG_CRT, "Out of memory");
  std::exit(1);
}

// A heap copy of text, which the caller owns (release with free); ends the
// process as outOfMemory does when there is no memory for it.
inline char *copyText(const char *text) {
  char *copy = strdup(text);
  if (copy == nullptr) outOfMemory();
  return copy;
}

}  // namespace
}  // namespace xap
