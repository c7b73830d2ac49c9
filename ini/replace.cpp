/*
 * Works on paths as text in fixed buffers, with no allocation, and refuses a path that does not
 * fit instead of cutting it. Links are resolved in place in the caller's buffer, one link per
 * pass, until the name is no link or does not exist. The lock is taken on the directory part of a
 * path, and new names are tried until an exclusive open succeeds. Failed functions leave the
 * reason in errno.
 */
#include "ini/replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

namespace ini {

namespace {

// As the kernel's own limit on a chain of links.
constexpr int kMaxLinks = 40;

bool copy(char *dest, size_t size, const char *text, size_t length) {
  if (length >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(dest, text, length);
  dest[length] = '\0';
  return true;
}

}  // namespace

bool rewrite_target(const char *Filename, char *target, size_t size) noexcept {
  if (!copy(target, size, Filename, std::strlen(Filename))) return false;
  // A chain of 40 links still resolves: the last pass, with links at 40, looks at the file behind
  // them.
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st;
    if (::lstat(target, &st) != 0) {
      // Missing: made by the rewrite. Anything else is the caller's to find.
      return true;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    if (::geteuid() == 0 && st.st_uid != 0) {
      errno = EPERM;
      return false;
    }
    char link[4096];
    const ssize_t n = ::readlink(target, link, sizeof link);
    if (n < 0) return false;
    // readlink cuts silently and adds no terminator, so a full buffer may hold only part of the
    // link.
    if (static_cast<size_t>(n) >= sizeof link) {
      errno = ENAMETOOLONG;
      return false;
    }
    // A relative link counts from the directory that holds it.
    const char *slash = std::strrchr(target, '/');
    // For "/etc/a.ini" linking to "b/c.ini", directory is 5 and the result "/etc/b/c.ini"; an
    // absolute link overwrites from 0.
    const size_t directory =
        link[0] == '/' || slash == nullptr
            ? 0
            : static_cast<size_t>(slash - target) + 1;
    if (directory + static_cast<size_t>(n) >= size) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(target + directory, link, static_cast<size_t>(n));
    target[directory + static_cast<size_t>(n)] = '\0';
  }
  errno = ELOOP;
  return false;
}

DirectoryLock::DirectoryLock(const char *path) noexcept {
  const char *slash = std::strrchr(path, '/');
  char directory[4096];
  if (slash == nullptr) {
    // The root's slash is kept, so "/a.ini" locks "/" and not an empty path.
    copy(directory, sizeof directory, ".", 1);
  } else if (!copy(directory, sizeof directory, path,
                   slash == path ? 1 : static_cast<size_t>(slash - path))) {
    return;
  }
  xap::Descriptor fd(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) fd_ = std::move(fd);  // closing releases the lock
}

int create_unique(char *name, size_t size, mode_t mode) noexcept {
  const size_t length = std::strlen(name);
  constexpr size_t kUnique = 6;
  if (length + kUnique >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^
                  (static_cast<uint64_t>(::getpid()) << 32) ^
                  static_cast<uint64_t>(now.tv_sec);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A step of a linear congruential generator per attempt: names differ
    // between processes by the pid and the time, and between attempts.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Six digits take 30 bits, five each; the low bits of such a generator repeat soonest and are
    // dropped.
    uint64_t bits = seed >> 16;
    for (size_t i = 0; i < kUnique; ++i, bits >>= 5)
      name[length + i] = kDigits[bits & 31];
    name[length + kUnique] = '\0';
    const int fd =
        ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a taken name is worth another try.
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) name[length] = '\0';
      return fd;
    }
  }
  // The caller gets its prefix back, with errno still EEXIST.
  name[length] = '\0';
  return -1;
}

}  // namespace ini
