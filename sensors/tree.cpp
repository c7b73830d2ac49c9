#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>

namespace xapsensors {

namespace {

struct CloseDir {
  void operator()(DIR *dir) const noexcept { closedir(dir); }
};

// The components of a path, in order, without empty ones and ".".
void split(std::string_view path, std::deque<std::string> *parts, bool front) {
  std::vector<std::string> found;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") found.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (front)
    parts->insert(parts->begin(), found.begin(), found.end());
  else
    parts->insert(parts->end(), found.begin(), found.end());
}

}  // namespace

Tree::Tree(const std::string &root)
    : rootName_(root), root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  struct stat mine, system;
  systemRoot_ = root_.get() >= 0 && fstat(root_.get(), &mine) == 0 &&
                stat("/", &system) == 0 && mine.st_dev == system.st_dev &&
                mine.st_ino == system.st_ino;
}

xap::Descriptor Tree::open(std::string_view path, int flags, std::string *where) const {
  // The directories walked from the root, the root first, and their names.
  std::vector<xap::Descriptor> dirs;
  std::vector<std::string> names;
  dirs.emplace_back(fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (dirs.back().get() < 0) return xap::Descriptor();
  std::deque<std::string> parts;
  split(path, &parts, false);
  int links = 0;
  while (!parts.empty()) {
    const std::string part = parts.front();
    parts.pop_front();
    if (part == "..") {
      if (dirs.size() > 1) {
        dirs.pop_back();
        names.pop_back();
      }
      continue;
    }
    const int parent = dirs.back().get();
    xap::Descriptor step(openat(parent, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (step.get() < 0 || fstat(step.get(), &st) != 0) return xap::Descriptor();
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return xap::Descriptor();
      }
      char target[4096];
      const ssize_t n = readlinkat(step.get(), "", target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        if (n >= 0) errno = ENAMETOOLONG;
        return xap::Descriptor();
      }
      const std::string_view link(target, static_cast<size_t>(n));
      if (link.front() == '/') {  // from the root again
        dirs.resize(1);
        names.clear();
      }
      split(link, &parts, true);
      continue;
    }
    if (!parts.empty()) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return xap::Descriptor();
      }
      dirs.push_back(std::move(step));
      names.push_back(part);
      continue;
    }
    // The last component, opened for what it is to be used for: never a
    // link (O_NOFOLLOW), and without waiting on a FIFO (O_NONBLOCK).
    xap::Descriptor file(
        openat(parent, part.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return file;
    names.push_back(part);
    std::string joined;
    for (const std::string &name : names) joined += (joined.empty() ? "" : "/") + name;
    *where = joined;
    return file;
  }
  // The root itself (an empty path, or one of "." and "..").
  *where = "";
  xap::Descriptor self(openat(dirs.back().get(), ".", flags | O_CLOEXEC));
  return self;
}

Tree::Read Tree::read(std::string_view path) const {
  Read result;
  std::string where;
  const xap::Descriptor fd = open(path, O_RDONLY, &where);
  struct stat st;
  if (fd.get() < 0) {
    result.status =
        errno == ENOENT || errno == ENOTDIR ? Status::Missing : Status::Failed;
    return result;
  }
  if (fstat(fd.get(), &st) != 0) return result;
  if (!S_ISREG(st.st_mode)) {
    result.status = Status::NotRegular;
    return result;
  }
  // One byte more than a file may hold tells a longer one. sysfs reports
  // a size of 4096 for every attribute, so the size is not asked.
  char buffer[kMaxFile + 1];
  size_t used = 0;
  while (used < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxFile) {
    result.status = Status::TooLong;
    return result;
  }
  result.status = Status::Ok;
  result.text.assign(buffer, used);
  return result;
}

std::vector<std::string> Tree::list(std::string_view path) const {
  std::vector<std::string> names;
  std::string where;
  xap::Descriptor fd = open(path, O_RDONLY | O_DIRECTORY, &where);
  if (fd.get() < 0) return names;
  const std::unique_ptr<DIR, CloseDir> dir(fdopendir(fd.get()));
  if (dir == nullptr) return names;
  fd.release();  // the stream's now
  while (const dirent *entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == kMaxEntries) break;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Tree::resolved(std::string_view path) const {
  std::string where;
  const xap::Descriptor fd = open(path, O_PATH, &where);
  return fd.get() < 0 ? "" : where;
}

xap::Descriptor Tree::openFile(std::string_view path) const {
  std::string where;
  xap::Descriptor fd = open(path, O_RDONLY, &where);
  struct stat st;
  if (fd.get() < 0) return fd;
  if (fstat(fd.get(), &st) != 0) return xap::Descriptor();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return xap::Descriptor();
  }
  return fd;
}

xap::Descriptor Tree::openListing(std::string_view path) const {
  std::string where;
  return open(path, O_RDONLY | O_DIRECTORY, &where);
}

// A directory entry with a name of NAME_MAX bytes, rounded up.
constexpr size_t kLongestEntry = 512;

std::uint64_t Tree::names(int fd) {
  if (lseek(fd, 0, SEEK_SET) != 0) return 0;
  // FNV-1a over every name and its end.
  std::uint64_t hash = 14695981039346656037u;
  alignas(8) char buffer[8192];
  size_t seen = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0) return 0;
    if (n == 0) break;
    for (long at = 0; at < n;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
      for (const char *c = entry->d_name; *c != '\0'; ++c) {
        hash ^= static_cast<unsigned char>(*c);
        hash *= 1099511628211u;
      }
      hash ^= '/';
      hash *= 1099511628211u;
      at += entry->d_reclen;
      if (++seen == kMaxEntries) return hash | 1;
    }
    // A file system fills the buffer until the next name does not fit:
    // one that left room for the longest name has given them all, and
    // the call that would return none is saved.
    if (static_cast<size_t>(n) + kLongestEntry <= sizeof buffer) break;
  }
  return hash | 1;
}

xap::Descriptor Tree::openDirectory(std::string_view path) const {
  std::string where;
  return open(path, O_PATH | O_DIRECTORY, &where);
}

const char *describe(Tree::Status status) {
  switch (status) {
    case Tree::Status::Ok: return "read";
    case Tree::Status::Missing: return "missing";
    case Tree::Status::NotRegular: return "not a regular file";
    case Tree::Status::TooLong: return "too long";
    case Tree::Status::Failed: break;
  }
  return "unreadable";
}

}  // namespace xapsensors
