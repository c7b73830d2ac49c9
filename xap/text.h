// Text helpers shared by the parser, the writer and the filters. Private to
// the library: not installed, not part of the C interface.
#ifndef XAP_TEXT_H
#define XAP_TEXT_H

#include <cstddef>
#include <string_view>

namespace xap {

// Only A to Z change: the process runs in the POSIX locale, and bytes of
// 0x80 and above are never letters.
constexpr char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
static_assert(asciiLower('A') == 'a' && asciiLower('Z') == 'z');
static_assert(asciiLower('@') == '@' && asciiLower('[') == '[');
static_assert(asciiLower('a') == 'a' && asciiLower('\xC4') == '\xC4');

// The one comparison without regard to case used wherever a message is
// read: block names, keys, values, addresses without wildcards.
bool equalsNoCase(std::string_view a, std::string_view b) noexcept;

// A text built by bounded formatted prints into buffer[0..size). Every
// print is bounded by the room that remains; length() adds up the full
// length of every piece, so a result of size or more means the buffer
// holds the first size - 1 bytes and a terminator. Nothing is written once
// the buffer is full, nor at all when size is 0.
class BoundedText {
 public:
  BoundedText(char *buffer, size_t size) noexcept;
  void append(const char *fmt, ...) noexcept
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  size_t length() const noexcept { return length_; }

 private:
  char *buffer_;
  size_t size_;
  size_t length_ = 0;
};

// "(none)" for a null text, for log lines that show an absent key or value.
inline const char *orNone(const char *text) noexcept {
  return text != nullptr ? text : "(none)";
}

}  // namespace xap

#endif  // XAP_TEXT_H
