// The state file. Its text:
//
//   xap-hub registry 1
//   boot BOOT-ID
//   PORT INTERVAL TIME-TO-LIVE      (one line per live client)
//
// BOOT-ID is the kernel's id of the current boot ("-" where it cannot be
// read): ports of an earlier boot mean nothing, so such a file is stale.
// No clock time is kept; the time to live is the seconds that were left
// when the file was written.
#include "state.h"

#include "hub.h"
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kHeader = "xap-hub registry 1";
// Far above what a registry of a host writes; more is not a state file.
constexpr size_t kMaxFileSize = 64 * 1024;

struct Saved {
  int port;
  int interval;
  int timeToLive;
};

// Live clients by port and interval, in list order: what the file says.
using ClientSet = std::vector<std::pair<int, int>>;

ClientSet written;
bool everWritten = false;

std::string bootId() {
  char id[64] = "";
  if (FILE *file = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
    if (std::fgets(id, sizeof id, file) == nullptr) id[0] = '\0';
    std::fclose(file);
  }
  std::string text(id);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text.empty() ? "-" : text;
}

// A whole decimal int and nothing else.
bool parseInt(std::string_view text, int *value) {
  if (text.empty() || text.size() > 11) return false;
  std::string copy(text);
  char *end = nullptr;
  errno = 0;
  const long number = std::strtol(copy.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || number < -2147483647L - 1 ||
      number > 2147483647L)
    return false;
  *value = static_cast<int>(number);
  return true;
}

bool parseEntry(std::string_view line, Saved *saved) {
  int *fields[3] = {&saved->port, &saved->interval, &saved->timeToLive};
  for (int i = 0; i < 3; ++i) {
    const size_t space = line.find(' ');
    if ((space == std::string_view::npos) != (i == 2)) return false;
    if (!parseInt(line.substr(0, space), fields[i])) return false;
    line = space == std::string_view::npos ? std::string_view()
                                           : line.substr(space + 1);
  }
  return true;
}

enum class Content { kGood, kMalformed, kStale };

Content parse(std::string_view text, std::vector<Saved> *entries) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return Content::kMalformed;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.size() < 2 || lines[0] != kHeader ||
      lines[1].substr(0, 5) != "boot ")
    return Content::kMalformed;
  for (size_t i = 2; i < lines.size(); ++i) {
    Saved saved;
    if (!parseEntry(lines[i], &saved)) return Content::kMalformed;
    entries->push_back(saved);
  }
  const std::string_view boot = lines[1].substr(5);
  const std::string now = bootId();
  if (boot != "-" && now != "-" && boot != now) return Content::kStale;
  return Content::kGood;
}

// A restored client lives at least until its next heartbeat is due, and
// never longer than that heartbeat would make it live.
bool restore(const Saved &saved) {
  if (saved.timeToLive <= 0) return false;
  addOrUpdateHubEntry(saved.port, saved.interval);
  for (HubEntry *entry = hubList; entry != nullptr; entry = entry->next) {
    if (entry->port != saved.port || entry->alive != 1) continue;
    long long life = saved.timeToLive;
    const long long untilHeartbeat =
        static_cast<long long>(saved.interval) + reapTimeSecs;
    if (life < untilHeartbeat) life = untilHeartbeat;
    if (life < entry->timeToLive) entry->timeToLive = static_cast<int>(life);
    return true;
  }
  // Refused by the registry's checks.
  return false;
}

ClientSet liveClients() {
  ClientSet clients;
  for (const HubEntry *entry = hubList; entry != nullptr; entry = entry->next)
    if (entry->alive == 1) clients.emplace_back(entry->port, entry->interval);
  return clients;
}

// Unique temporary file next to the target, then rename: a reader sees
// the old file or the new one, never a part.
bool writeFile(const char *path, const std::string &text) {
  std::string temp = std::string(path) + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == text.size() && fsync(fd) == 0;
  const int error = errno;
  if (close(fd) != 0 || !ok || rename(temp.c_str(), path) != 0) {
    const int failure = ok ? errno : error;
    unlink(temp.c_str());
    errno = failure;
    return false;
  }
  return true;
}

void writeIfChanged(int /*interval*/, void * /*userData*/) {
  ClientSet clients = liveClients();
  if (everWritten && clients == written) return;
  std::string text(kHeader);
  text += "\nboot " + bootId() + "\n";
  for (const HubEntry *entry = hubList; entry != nullptr; entry = entry->next)
    if (entry->alive == 1)
      text += std::to_string(entry->port) + " " +
              std::to_string(entry->interval) + " " +
              std::to_string(entry->timeToLive) + "\n";
  // A failure is reported once per change, not every second.
  written = std::move(clients);
  everWritten = true;
  const char *path = hubStatePath();
  if (!writeFile(path, text))
    xapLogErrno(XAP_LOG_WRN, "Cannot write state file %s", path);
}

}  // namespace

extern "C" const char *hubStatePath(void) {
  if (hubOptions.statePath != nullptr) return hubOptions.statePath;
  static std::string path;
  const char *directories = std::getenv("RUNTIME_DIRECTORY");
  if (directories == nullptr || directories[0] == '\0' ||
      directories[0] == ':')
    return nullptr;
  const std::string_view all(directories);
  path = std::string(all.substr(0, all.find(':'))) + "/registry";
  return path.c_str();
}

extern "C" void hubRestoreState(void) {
  const char *path = hubStatePath();
  if (path == nullptr) return;
  xapAddTimeoutAction(writeIfChanged, 1, nullptr);

  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT)
      xapLogErrno(XAP_LOG_WRN, "Cannot read state file %s", path);
    return;
  }
  std::string text;
  char buffer[4096];
  bool tooLarge = false;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxFileSize) {
      tooLarge = true;
      break;
    }
  }
  close(fd);

  std::vector<Saved> entries;
  const Content content =
      tooLarge ? Content::kMalformed : parse(text, &entries);
  if (content == Content::kMalformed) {
    xapLog(XAP_LOG_WRN, "State file %s is malformed, ignored", path);
    return;
  }
  if (content == Content::kStale) {
    xapLog(XAP_LOG_WRN, "State file %s is from an earlier boot, ignored",
           path);
    return;
  }
  int restored = 0;
  for (const Saved &saved : entries) restored += restore(saved) ? 1 : 0;
  xapLog(XAP_LOG_NTC, "Restored %d of %zu clients from %s", restored,
         entries.size(), path);
}
