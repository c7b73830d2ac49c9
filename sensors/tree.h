// The files that the kernel keeps about sensors, read below a root
// directory ("/" on a board, a tree of plain files in a test).
//
// Every path is resolved one component at a time from the root's own
// descriptor, as if the root were "/": a symbolic link is followed (sysfs
// is made of them), an absolute link starts again at the root, and ".."
// never climbs above it. Nothing outside the root is opened, whatever the
// links say. Only regular files are read, at most kMaxFile bytes, without
// blocking; only directories are listed, at most kMaxEntries names.
#pragma once

#include "xap/descriptor.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xapsensors {

class Tree {
 public:
  // What a sysfs attribute holds at most: one page.
  static constexpr size_t kMaxFile = 4096;
  // Names of one directory taken, at most; the rest are left out.
  static constexpr size_t kMaxEntries = 1024;
  // Links followed while resolving one path, at most (as the kernel).
  static constexpr int kMaxLinks = 40;

  // Opens the root directory; ok() is false (errno set) when it cannot.
  explicit Tree(const std::string &root);

  bool ok() const { return root_.get() >= 0; }
  // The root's descriptor, for openat2 with RESOLVE_IN_ROOT.
  int rootFd() const { return root_.get(); }
  const std::string &root() const { return rootName_; }
  // The root is the process's own "/": a path below it resolves as the
  // kernel resolves it, with no walk of our own.
  bool systemRoot() const { return systemRoot_; }

  // Why a read failed; Read::Ok when it did not.
  enum class Status { Ok, Missing, NotRegular, TooLong, Failed };
  struct Read {
    Status status = Status::Failed;
    std::string text;  // the file's bytes when Ok
  };

  // The bytes of the regular file at path (relative to the root).
  Read read(std::string_view path) const;
  // The names in the directory at path, sorted, without "." and "..";
  // empty when it is missing or not a directory.
  std::vector<std::string> list(std::string_view path) const;
  // The path as the root sees it once every link is followed ("sys/
  // devices/virtual/thermal/thermal_zone0"), or "" when it does not
  // resolve.
  std::string resolved(std::string_view path) const;
  // The regular file at path opened for reading, to be read again and
  // again; an invalid descriptor (errno set) when it is not one.
  xap::Descriptor openFile(std::string_view path) const;
  // The directory at path as a descriptor of O_PATH (for fstatvfs), or an
  // invalid one.
  xap::Descriptor openDirectory(std::string_view path) const;
  // The directory at path opened for reading its names again and again
  // (names()), or an invalid descriptor.
  xap::Descriptor openListing(std::string_view path) const;
  // A hash of the names the directory fd holds now, in the kernel's order
  // (which stays while nothing is added or removed), at most kMaxEntries;
  // 0 when it cannot be read. A system call per page of names, no
  // allocation.
  static std::uint64_t names(int fd);

 private:
  // The final component of path opened with flags (O_RDONLY, with
  // O_DIRECTORY for a directory) and its resolved path in *where; an
  // invalid descriptor, errno set, when it does not resolve.
  xap::Descriptor open(std::string_view path, int flags, std::string *where) const;

  std::string rootName_;
  xap::Descriptor root_;
  bool systemRoot_ = false;
};

// A text for a log line about a status: "missing", "not a regular
// file", "too long", "unreadable".
const char *describe(Tree::Status status);

}  // namespace xapsensors
