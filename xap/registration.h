// A registration with the runtime's loop that ends with its owner: a
// timer, a socket listener or a filter action, removed from its list when
// the object that holds it goes (or when it is reset), so that no owner
// deletes its registrations by hand. Private: not installed, not part of
// the C interface.
#pragma once

#include "xap/xap.h"

#include <utility>

namespace xap {

// Owns what add returned (or nothing, null) and hands it to remove when
// it goes; move-only.
template <typename T, void *(*remove)(T *)>
class Registration {
 public:
  Registration() noexcept = default;
  explicit Registration(T *added) noexcept : added_(added) {}
  ~Registration() { reset(); }
  Registration(Registration &&other) noexcept : added_(other.release()) {}
  Registration &operator=(Registration &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Registration(const Registration &) = delete;
  Registration &operator=(const Registration &) = delete;

  // Removes what it holds, then holds added.
  void reset(T *added = nullptr) noexcept {
    if (added_ != nullptr) remove(added_);
    added_ = added;
  }
  T *get() const noexcept { return added_; }
  T *operator->() const noexcept { return added_; }
  explicit operator bool() const noexcept { return added_ != nullptr; }
  // Gives the registration up: the caller removes it from now on.
  T *release() noexcept { return std::exchange(added_, nullptr); }

 private:
  T *added_ = nullptr;
};

using TimerRegistration = Registration<TimeoutAction, xapDelTimeoutAction>;
using ListenerRegistration = Registration<SocketListener, xapDelSocketListener>;
using FilterRegistration = Registration<FilterAction, xapDelFilterAction>;

}  // namespace xap
