// Private to the INI writer: where a rewrite goes, the lock that orders
// rewrites of one directory, and the temporary file's unique name.
#pragma once

#include "xap/descriptor.h"

#include <cstddef>
#include <sys/types.h>

namespace ini {

// Finds the file a rewrite of Filename replaces: Filename itself, or, when
// it is a symbolic link, the file the link names (through chains of
// links, relative ones taken from the link's directory), so that the link
// stays. A process running as root follows only links owned by root, so
// that a link planted by another user cannot make it replace an unrelated
// file. A target that does not exist yet is fine: the rewrite makes it.
// false, with errno set, when a link is refused (EPERM), the chain is too
// long (ELOOP), or the path does not fit size bytes (ENAMETOOLONG).
bool rewrite_target(const char *Filename, char *target, size_t size) noexcept;

// An exclusive advisory lock (flock) on the directory that holds path,
// held until the object goes: one read-modify-write of an INI file at a
// time in that directory, also while the INI file does not exist yet.
// Readers take no lock; the rename shows them a whole file.
class DirectoryLock {
 public:
  explicit DirectoryLock(const char *path) noexcept;
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;
  // false when the directory cannot be opened or locked.
  bool held() const noexcept { return fd_.get() >= 0; }

 private:
  xap::Descriptor fd_;
};

// Creates a new file exclusively (O_EXCL, never following a link) under
// name followed by six characters that make it unique, with mode (less
// the umask); name must have room for the six and the terminator within
// size. Returns the descriptor with the full name in name, or -1 with
// errno set.
int create_unique(char *name, size_t size, mode_t mode) noexcept;

}  // namespace ini
