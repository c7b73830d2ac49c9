// Text helpers: lower-casing, the comparison without regard to case, and
// bounded text building.
#include <cstdarg>
#include <cstdio>

#include "text.h"
#include "xap/xap.h"

namespace xap {

bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

BoundedText::BoundedText(char *buffer, size_t size) noexcept
    : buffer_(buffer), size_(size) {
  if (size_ != 0) buffer_[0] = '\0';
}

void BoundedText::append(const char *fmt, ...) noexcept {
  // Once the buffer is full the print only measures: the room is never
  // negative, so a long piece cannot make a later one write past the end.
  char *at = length_ < size_ ? buffer_ + length_ : nullptr;
  const size_t room = length_ < size_ ? size_ - length_ : 0;
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(at, room, fmt, args);
  va_end(args);
  if (n > 0) length_ += static_cast<size_t>(n);
}

}  // namespace xap

extern "C" char *xapLowerString(char *str) {
  if (str == nullptr) return nullptr;
  for (char *p = str; *p != '\0'; ++p) *p = xap::asciiLower(*p);
  return str;
}
