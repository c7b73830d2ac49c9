// The state file: reading it at start-up, its form, and its writer.
//
// No clock time is kept; the time to live is the seconds that were left
// when the file was written. Ports of an earlier boot mean nothing, so
// the file names its boot.
//
// The path is trusted no more than the INI writer trusts its files: a
// symbolic link is followed as that writer follows one (a hub running as
// root follows only root's links), and what it leads to must be a regular
// file or nothing. Anything else (a FIFO, whose open would wait for a
// writer for ever; a device; a directory) is neither read nor replaced.
// Nor is a regular file that the hub cannot read as its own: only an
// empty file or a state file, of this boot or an earlier one, is the
// hub's to replace, so that a mistyped path costs no one's file.
#include "state.h"

#include "registry.h"

#include "ini/replace.h"
#include "xap/netif.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kHeader = "xap-hub registry 1\n";
constexpr std::string_view kBoot = "boot ";
// Far above what a registry of a host writes; more is not a state file.
constexpr size_t kMaxFileSize = 64 * 1024;

using hub::PathKind;
using hub::SavedClient;
using hub::StateContent;
using hub::StateFile;
using Kind = PathKind;

struct KindName {
  Kind kind;
  const char *name;
};
// How the wrn line names what the path is, for the kinds refused.
constexpr KindName kRefused[] = {
    {Kind::kFifo, "a FIFO"},
    {Kind::kDirectory, "a directory"},
    {Kind::kCharacterDevice, "a character device"},
    {Kind::kBlockDevice, "a block device"},
    {Kind::kSocket, "a socket"},
    {Kind::kLink, "a link"},
    {Kind::kForeignLink, "a link of another user"},
    {Kind::kForeignFile, "malformed"},
};

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISFIFO(mode)) return Kind::kFifo;
  if (S_ISDIR(mode)) return Kind::kDirectory;
  if (S_ISCHR(mode)) return Kind::kCharacterDevice;
  if (S_ISBLK(mode)) return Kind::kBlockDevice;
  if (S_ISSOCK(mode)) return Kind::kSocket;
  return Kind::kLink;
}

// Where path leads: the file a link names (into target, size bytes), and
// what that is. Only lstat and readlink: nothing is opened.
Kind examine(const char *path, char *target, size_t size) {
  if (!ini::rewrite_target(path, target, size))
    return errno == EPERM ? Kind::kForeignLink : Kind::kUnknown;
  struct stat status;
  if (lstat(target, &status) != 0)
    return errno == ENOENT ? Kind::kMissing : Kind::kUnknown;
  return kindOf(status.st_mode);
}

// Whether the kind is one the file may not be: then, the first time in a
// row, it logs at wrn what the path leads to. kUnknown is the caller's to
// log.
bool refused(StateFile &file, Kind kind) {
  if (kind == Kind::kUnknown) return false;
  if (kind == Kind::kRegular || kind == Kind::kMissing) {
    file.reported = Kind::kRegular;
    return false;
  }
  if (kind == file.reported) return true;
  file.reported = kind;
  for (const KindName &name : kRefused)
    if (name.kind == kind)
      xapLog(XAP_LOG_WRN,
             kind == Kind::kForeignFile
                 ? "State file %s is %s, ignored and kept: nothing is "
                   "written there until it is removed or emptied"
                 : "State file %s is %s, ignored",
             file.path, name.name);
  return true;
}

// The kernel's id of this boot, or "-".
void bootId(char *id, size_t size) {
  std::snprintf(id, size, "-");
  FILE *file = std::fopen("/proc/sys/kernel/random/boot_id", "r");
  if (file == nullptr) return;
  char line[64];
  if (std::fgets(line, sizeof line, file) != nullptr) {
    line[std::strcspn(line, " \n")] = '\0';
    if (line[0] != '\0') std::snprintf(id, size, "%s", line);
  }
  std::fclose(file);
}

// The first n characters, and what follows them; n at most the size.
// (substr would check, and could throw, where nothing may.)
std::string_view head(std::string_view text, size_t n) {
  return std::string_view(text.data(), n);
}
std::string_view after(std::string_view text, size_t n) {
  return std::string_view(text.data() + n, text.size() - n);
}
// Whether text begins with prefix (starts_with goes through substr).
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && head(text, prefix.size()) == prefix;
}

bool parseEntry(std::string_view line, SavedClient *saved) {
  int *fields[3] = {&saved->port, &saved->interval, &saved->timeToLive};
  for (int i = 0; i < 3; ++i) {
    const size_t space = line.find(' ');
    if ((space == std::string_view::npos) != (i == 2)) return false;
    const size_t end = i == 2 ? line.size() : space;
    if (!xap::parseWhole(head(line, end), fields[i])) return false;
    line = i == 2 ? std::string_view() : after(line, space + 1);
  }
  // A client's port as a heartbeat may give it; never the hub's own, or
  // every relay would come back to the hub.
  return saved->port >= 1 && saved->port <= 65535 && saved->port != XAP_PORT;
}

uint64_t liveSet() {
  // FNV-1a over the live ports and intervals.
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](int value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (bits >> shift) & 0xffu;
      hash *= 1099511628211ull;
    }
  };
  hub::forEachLive([&mix](const HubEntry &entry) {
    mix(entry.port);
    mix(entry.interval);
  });
  return hash;
}

// The text of a file as read at most: one more byte than a state file may
// have tells a larger one.
struct Text {
  char bytes[kMaxFileSize + 1];
  size_t length = 0;
};

bool keep(const SavedClient &, void *) { return true; }

// Reads the regular file at target (which the hub has followed already)
// without blocking, even on a file changed for a FIFO since. Returns
// kRegular when it read it, or kForeignFile when it is no state file
// and not empty; another kind from what it found; kMissing, or kUnknown
// with errno, when it could not open it.
Kind readText(const char *target, Text &text) {
  const xap::Descriptor fd(
      open(target, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0)
    return errno == ENOENT ? Kind::kMissing : Kind::kUnknown;
  const Kind kind = kindOf(status.st_mode);
  if (kind != Kind::kRegular) return kind;
  text.length = 0;
  while (text.length < sizeof text.bytes) {
    const ssize_t n = read(fd.get(), text.bytes + text.length,
                           sizeof text.bytes - text.length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Kind::kUnknown;
    if (n == 0) break;
    text.length += static_cast<size_t>(n);
  }
  if (text.length == 0) return Kind::kRegular;
  int entries = 0, restored = 0;
  const bool ours =
      text.length <= kMaxFileSize &&
      hub::parseState(std::string_view(text.bytes, text.length), "-", keep,
                      nullptr, &entries, &restored) != StateContent::kMalformed;
  return ours ? Kind::kRegular : Kind::kForeignFile;
}

// Unique temporary file next to the target, then rename: a reader sees
// the old file or the new one, never a part.
bool writeFile(const char *path) {
  char temp[PATH_MAX];
  if (std::snprintf(temp, sizeof temp, "%s.XXXXXX", path) >=
      static_cast<int>(sizeof temp)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Closed by hand: a failed close fails the write, and a Descriptor
  // would drop that result.
  const int fd = mkstemp(temp);
  if (fd < 0) return false;
  char boot[64];
  bootId(boot, sizeof boot);
  bool ok = dprintf(fd, "%.*s%.*s%s\n", static_cast<int>(kHeader.size()),
                    kHeader.data(), static_cast<int>(kBoot.size()),
                    kBoot.data(), boot) > 0;
  hub::forEachLive([fd, &ok](const HubEntry &entry) {
    if (ok)
      ok = dprintf(fd, "%d %d %d\n", entry.port, entry.interval,
                   entry.timeToLive) > 0;
  });
  ok = ok && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp, path) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp);
    errno = error;
  }
  return ok;
}

// The writer's timer; userData is the StateFile.
void writeIfChanged(int /*interval*/, void *userData) {
  StateFile &file = *static_cast<StateFile *>(userData);
  const uint64_t clients = liveSet();
  if (file.everWritten && clients == file.writtenSet) return;
  // A link stays a link: the file it leads to is replaced.
  char target[PATH_MAX];
  Kind kind = examine(file.path, target, sizeof target);
  // Looked at again every second while it is refused, so that the state
  // is written as soon as the path is fixed or the file removed.
  Text text;
  if (kind == Kind::kRegular) kind = readText(target, text);
  if (refused(file, kind)) return;
  // A failure is reported once per change, not every second.
  file.writtenSet = clients;
  file.everWritten = true;
  if (kind == Kind::kUnknown || !writeFile(target))
    xapLogErrno(XAP_LOG_WRN, "Cannot write state file %s", file.path);
}

// The --state option's path, else "registry" in the first of the paths
// of RUNTIME_DIRECTORY (into file.runtimePath), else null.
const char *pathOf(StateFile &file, const char *option) {
  if (option != nullptr) return option;
  const char *directories = std::getenv("RUNTIME_DIRECTORY");
  if (directories == nullptr) return nullptr;
  const size_t length = std::strcspn(directories, ":");
  if (length == 0 ||
      std::snprintf(file.runtimePath, sizeof file.runtimePath, "%.*s/registry",
                    static_cast<int>(length),
                    directories) >= static_cast<int>(sizeof file.runtimePath))
    return nullptr;
  return file.runtimePath;
}

// Through the registry's own entry point, as the client's heartbeat
// would be.
bool restore(const SavedClient &saved, void * /*context*/) {
  return hub::restoreClient(saved.port, saved.interval, saved.timeToLive);
}

}  // namespace

hub::StateContent hub::parseState(std::string_view text,
                                  std::string_view bootNow,
                                  bool (*restore)(const SavedClient &, void *),
                                  void *context, int *entries, int *restored) {
  if (!startsWith(text, kHeader)) return StateContent::kMalformed;
  text = after(text, kHeader.size());
  const size_t bootEnd = text.find('\n');
  if (!startsWith(text, kBoot) || bootEnd == std::string_view::npos)
    return StateContent::kMalformed;
  const std::string_view boot =
      after(head(text, bootEnd), kBoot.size());
  text = after(text, bootEnd + 1);
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    SavedClient saved;
    if (end == std::string_view::npos || !parseEntry(head(rest, end), &saved))
      return StateContent::kMalformed;
    rest = after(rest, end + 1);
  }
  if (boot != "-" && bootNow != "-" && boot != bootNow)
    return StateContent::kStale;
  // The file lists the clients newest first, as the registry does, and
  // each restored one goes to the head: the last line is restored first.
  for (std::string_view rest = text; !rest.empty();) {
    // Every line ends with a line end and holds a whole entry.
    const size_t previous = rest.rfind('\n', rest.size() - 2);
    const size_t begin = previous == std::string_view::npos ? 0 : previous + 1;
    SavedClient saved;
    parseEntry(head(after(rest, begin), rest.size() - begin - 1), &saved);
    rest = head(rest, begin);
    ++*entries;
    if (restore(saved, context)) ++*restored;
  }
  return StateContent::kGood;
}

void hub::restoreState(StateFile &file, const char *option) {
  file.path = pathOf(file, option);
  const char *path = file.path;
  if (path == nullptr) return;
  xapAddTimeoutAction(writeIfChanged, 1, &file);

  char target[PATH_MAX];
  Kind kind = examine(path, target, sizeof target);
  if (kind == Kind::kMissing || refused(file, kind)) return;
  // Read once, at start-up: the stack holds it.
  Text text;
  if (kind == Kind::kRegular) kind = readText(target, text);
  if (kind == Kind::kMissing || refused(file, kind)) return;
  if (kind == Kind::kUnknown) {
    xapLogErrno(XAP_LOG_WRN, "Cannot read state file %s", path);
    return;
  }
  if (text.length == 0) return;

  char boot[64];
  bootId(boot, sizeof boot);
  int entries = 0, restored = 0;
  const StateContent content =
      parseState(std::string_view(text.bytes, text.length), boot, restore,
                 nullptr, &entries, &restored);
  if (content == StateContent::kStale) {
    xapLog(XAP_LOG_WRN, "State file %s is from an earlier boot, ignored",
           path);
    return;
  }
  xapLog(XAP_LOG_NTC, "Restored %d of %d clients from %s", restored, entries,
         path);
}
