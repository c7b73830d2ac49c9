// A descriptor that closes itself: the one owner of every descriptor the
// runtime, the INI library, the hub and the tools open and keep. The C
// library alone. Private: not installed, not part of the C interface.
#pragma once

#include <unistd.h>

namespace xap {

// Owns fd (or nothing, -1) and closes it when it goes; move-only. A close
// that fails is not reported: code that must know (a file written) closes
// by hand.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const noexcept { return fd_; }
  // Gives the descriptor up to a new owner (a stream, a listener): the
  // caller closes it from now on.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace xap
