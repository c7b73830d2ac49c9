// What the runtime logs while a piece of a test runs. The log lines go to
// standard output.
#pragma once

#include "xap/xap.h"

#include <gtest/gtest.h>

#include <string>

namespace xaptest {

// Runs body with the log threshold at level and returns what it printed;
// the threshold is then as before.
template <typename Body>
std::string captureLog(Body body, int level = XAP_LOG_DBG) {
  const int saved = getLoglevel();
  setLoglevel(level);
  testing::internal::CaptureStdout();
  body();
  std::string out = testing::internal::GetCapturedStdout();
  setLoglevel(saved);
  return out;
}

}  // namespace xaptest
