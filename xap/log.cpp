// Log writer: one threshold, one prefixed line per message on stdout.
#include "xap/xap.h"

#include <array>
#include <cstdarg>
#include <cstdio>

namespace {

int loglevel = XAP_LOG_ERR;

constexpr std::array<const char *, 8> kLabels = {
    "emg", "alr", "crt", "err", "wrn", "ntc", "inf", "dbg"};
static_assert(kLabels.size() == XAP_LOG_DBG + 1, "one label per level");

const char *log_label(int level) {
  if (level < 0 || level >= static_cast<int>(kLabels.size())) {
    log_write_ex(XAP_LOG_WRN, __FILE__, __LINE__, "log_label",
                 "unknown log level: %d", level);
    return "unk";
  }
  return kLabels[static_cast<size_t>(level)];
}

}  // namespace

extern "C" void setLoglevel(int level) { loglevel = level; }

extern "C" int getLoglevel(void) { return loglevel; }

extern "C" void log_write_ex(int level, const char *file, int line,
                             const char *func, const char *fmt, ...) {
  if (level > loglevel) return;
  char message[2048];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  const char *label = log_label(level);
  std::printf("[%s][%s:%d:%s] %s\n", label, file, line, func, message);
}
