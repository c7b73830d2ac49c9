// The text layer's bounded builder (the compare and the lower-casing are
// in text.h).
#include "xap/text.h"

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace xap {

BoundedText::BoundedText(char *buffer, size_t size) noexcept
    : buffer_(buffer), size_(size) {
  if (size_ != 0) buffer_[0] = '\0';
}

void BoundedText::put(std::string_view text) noexcept {
  if (length_ < size_) {
    const size_t n = std::min(text.size(), size_ - 1 - length_);
    std::memcpy(buffer_ + length_, text.data(), n);
    buffer_[length_ + n] = '\0';
  }
  length_ += text.size();
}

void BoundedText::put(long number) noexcept {
  char digits[24];
  static_assert(sizeof digits > std::numeric_limits<long>::digits10 + 2);
  const std::to_chars_result end =
      std::to_chars(digits, digits + sizeof digits, number);
  put(std::string_view(digits, static_cast<size_t>(end.ptr - digits)));
}

void BoundedText::putEscaped(std::string_view text, size_t limit) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      put("\\\\");
    } else if (byte == '\n') {
      put("\\n");
    } else if (byte == '\r') {
      put("\\r");
    } else if (byte == '\t') {
      put("\\t");
    } else if (byte < 0x20 || byte >= 0x7F) {
      const char escape[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
      put(std::string_view(escape, sizeof escape));
    } else {
      put(std::string_view(text.data() + i, 1));
    }
  }
  if (text.size() > limit) put("...");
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
