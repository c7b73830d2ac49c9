// The registry across restarts: a small state file that a new hub reads
// at start-up, so that every client is relayed to again at once.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>

namespace hub {

// What the state file's path leads to.
enum class PathKind {
  kMissing,
  kRegular,
  kFifo,
  kDirectory,
  kCharacterDevice,
  kBlockDevice,
  kSocket,
  kLink,
  // A link the hub does not follow.
  kForeignLink,
  // A regular file that is neither empty nor a state file (of any boot):
  // another program's, or a path mistyped; never replaced.
  kForeignFile,
  // Could not be told; errno says why.
  kUnknown,
};

// The state file and its writer's memory, held by the hub's state and
// handed to the writer's timer as its userData.
struct StateFile {
  // The path; null when there is no state file.
  const char *path = nullptr;
  // Room for a path taken from RUNTIME_DIRECTORY.
  char runtimePath[PATH_MAX];
  // The set of live clients (ports and intervals, in list order) that the
  // file holds, as a hash: a change of the set changes it.
  std::uint64_t writtenSet = 0;
  bool everWritten = false;
  // The refused kind last reported: the same one is reported once, however
  // often the writer meets it; a good file in between reports it again.
  PathKind reported = PathKind::kRegular;
};

// Finds the state file: option (the --state option's path, may be null),
// else "registry" in the first of the colon-separated paths of
// RUNTIME_DIRECTORY, else none. Reads it, when there is one, and gives each
// saved client to the registry as its heartbeat would; then registers the
// timer that rewrites the file, atomically and at most once a second,
// whenever the set of live clients changes. A missing file is no error; a
// stale one is ignored with a wrn line and replaced. The file is read
// without blocking, and a link is followed as the INI writer follows one;
// a path that leads to anything but a regular file, or to a file that is
// neither empty nor a state file, is neither restored from nor rewritten
// while it stays so (one wrn line; the writer looks again every second).
// Without a state file it does nothing. Call once, before the event loop;
// file must outlive the loop.
void restoreState(StateFile &file, const char *option);

// One client line of the file.
struct SavedClient {
  int port;
  int interval;
  int timeToLive;
};

enum class StateContent { kGood, kMalformed, kStale };

// Reads the text of a state file. Its form:
//
//   xap-hub registry 1
//   boot BOOT-ID
//   PORT INTERVAL TIME-TO-LIVE      (one line per live client)
//
// BOOT-ID is the kernel's id of the boot that wrote it ("-" where it could
// not be read); with both ids known, a file of another boot than bootNow
// is stale. Each line ends with a line end; a port is 1 to 65535 and not
// 3639. The whole text is checked first; only a good one is handed to
// restore, entry by entry, from the last line to the first (the file
// lists the clients newest first, and each restored one goes to the
// head). *entries counts the entries handed over and *restored those for
// which restore returned true.
StateContent parseState(std::string_view text, std::string_view bootNow,
                        bool (*restore)(const SavedClient &, void *),
                        void *context, int *entries, int *restored);

}  // namespace hub
