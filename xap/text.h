// The text layer under both the runtime and the INI library: the one
// comparison without regard to case and the one bounded builder. The C
// library alone. Private to the library: not installed, not part of the C
// interface.
#ifndef XAP_TEXT_H
#define XAP_TEXT_H

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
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

// The one comparison without regard to case, over the exact length of
// both: block names, keys, values and addresses of messages, and the
// section and key names of INI files.
constexpr bool equalsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}
static_assert(equalsNoCase("Section", "sECTION"));
static_assert(!equalsNoCase("key", "keys") && !equalsNoCase("[", "{"));
static_assert(!equalsNoCase("\xC4", "\xE4"));

// A copy of text with A to Z lower-cased, as asciiLower.
inline std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char &c : lower) c = asciiLower(c);
  return lower;
}

// The numbers of texts, the tree's one reader of them, in two rules.
//
// As people write them (strtol's rules, base 10, leading blanks and a sign
// allowed): readNumber takes the whole text: true and *number set when it
// is a number from min to max, else false and *number left alone.
// leadingNumber takes the number that starts the text and ignores what
// follows ("60s" is 60), 0 when there is none: for values that are read as
// leniently as they are heard. Neither logs; they may set errno, as strtol
// does.
inline bool readNumber(const char *text, long min, long max,
                       long *number) noexcept {
  char *end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || value < min || value > max)
    return false;
  *number = value;
  return true;
}
inline long leadingNumber(const char *text) noexcept {
  return std::strtol(text, nullptr, 10);
}

// As programs write them (environment variables, files the program wrote
// itself): a whole decimal number of Number's range and nothing else, so
// "12x", "", "+1" and " 1" are not numbers, nor is "-1" for an unsigned
// Number. On false *value is left as it was; a null text (a variable not
// set) is false.
template <typename Number>
bool parseWhole(std::string_view text, Number *value) noexcept {
  const char *end = text.data() + text.size();
  Number parsed{};
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || error != std::errc() || stop != end) return false;
  *value = parsed;
  return true;
}
template <typename Number>
bool parseWhole(const char *text, Number *value) noexcept {
  return text != nullptr && parseWhole(std::string_view(text), value);
}

// As parseWhole, a decimal number with an optional fraction ("-3.25",
// ".5", "5.") and no exponent, no hex, no "inf" or "nan": true and *value
// set when the whole text is one. Read without the locale (a decimal
// comma never applies) and without strtod's buffer: the first 19
// significant digits are kept, the rest only scale the number, so a
// number of up to 15 significant digits converts exactly rounded.
inline bool parseDecimal(std::string_view text, double *value) noexcept {
  constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,
                                1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                                1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = !text.empty() && text[0] == '-';
  unsigned long long mantissa = 0;
  int kept = 0, scale = 0, digits = 0;  // scale: the power of ten applied
  bool point = false;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    ++digits;
    if (kept < 19 && (mantissa != 0 || c != '0')) {
      mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
      ++kept;
      if (point) --scale;
    } else if (kept < 19) {
      if (point) --scale;  // a leading zero
    } else if (!point) {
      ++scale;  // an integer digit beyond the kept ones
    }
  }
  if (digits == 0) return false;
  double parsed = static_cast<double>(mantissa);
  for (; scale > 22; scale -= 22) parsed *= kPowers[22];
  for (; scale < -22; scale += 22) parsed /= kPowers[22];
  parsed = scale >= 0 ? parsed * kPowers[scale] : parsed / kPowers[-scale];
  if (!std::isfinite(parsed)) return false;
  *value = negative ? -parsed : parsed;
  return true;
}

// A text built in buffer[0..size), always terminated (when size is not
// 0). Each piece is cut to the room that remains; length() adds up the
// full length of every piece, so a result of size or more means the
// buffer holds the first size - 1 bytes and a terminator. Nothing is
// written once the buffer is full, nor at all when size is 0. put() only
// copies bytes (no locale, no heap, no stdio), so a signal handler may
// use it; append() formats with vsnprintf and may not.
class BoundedText {
 public:
  BoundedText(char *buffer, size_t size) noexcept;
  void put(std::string_view text) noexcept;
  void put(long number) noexcept;
  // Puts the first limit bytes of text with the backslash and every byte
  // below 0x20, 0x7F and above as an escape (\\, \n, \r, \t, \xNN),
  // and "..." when text is longer: for a log line that shows what came
  // from the network on a line of its own.
  void putEscaped(std::string_view text, size_t limit) noexcept;
  void append(const char *fmt, ...) noexcept
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  size_t length() const noexcept { return length_; }
  // True while the whole text and its terminator fit.
  bool fits() const noexcept { return length_ < size_; }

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
