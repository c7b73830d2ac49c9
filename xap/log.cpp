// Log writer: one threshold, one prefixed line per message on stdout.
#include "xap/xap.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether standard output is the journal's stream: $JOURNAL_STREAM names
// its device and inode ("DEV:INO"). A stream redirected elsewhere, even
// under the service manager, is not. Decided at the first line.
bool toJournal() {
  static int journal = -1;  // not decided yet
  if (journal < 0) {
    const char *stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = '\0';
    struct stat status {};
    journal =
        stream != nullptr &&
        std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 &&
        fstat(STDOUT_FILENO, &status) == 0 &&
        static_cast<unsigned long long>(status.st_dev) == device &&
        static_cast<unsigned long long>(status.st_ino) == inode;
  }
  return journal == 1;
}

// Prints the message's text, and "<N>" after each of its line breaks:
// the journal takes "<N>" at the start of a line as its priority and
// strips it, so every line of a packet dump keeps the message's level.
void printJournalLines(int level, const char *text) {
  for (const char *line = text;;) {
    const char *end = line;
    while (*end != '\0' && *end != '\n') ++end;
    std::fwrite(line, 1, static_cast<size_t>(end - line), stdout);
    if (*end == '\0') break;
    std::printf("\n<%d>", level);
    line = end + 1;
  }
  std::fputc('\n', stdout);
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
  // A level the journal does not know gets its default priority.
  if (level >= XAP_LOG_EMG && level <= XAP_LOG_DBG && toJournal()) {
    std::printf("<%d>[%s][%s:%d:%s] ", level, label, file, line, func);
    printJournalLines(level, message);
    return;
  }
  std::printf("[%s][%s:%d:%s] %s\n", label, file, line, func, message);
}
