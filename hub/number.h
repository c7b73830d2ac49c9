// Numbers in text, the hub's one reader of them: a whole number, and the
// leading number of a heartbeat's value as atoi reads it.
#pragma once

#include <charconv>
#include <climits>
#include <string_view>

namespace hub {

// A whole decimal number of Number's range and nothing else: "12x", "",
// "+1" and " 1" are not numbers, nor is "-1" for an unsigned Number. On
// false *value is left as it was.
template <typename Number>
bool parseWhole(std::string_view text, Number *value) noexcept {
  const char *end = text.data() + text.size();
  Number parsed{};
  const auto [stop, error] = std::from_chars(text.data(), end, parsed);
  if (text.empty() || error != std::errc() || stop != end) return false;
  *value = parsed;
  return true;
}

// The same for a text that may be null (a variable not set): false.
template <typename Number>
bool parseWhole(const char *text, Number *value) noexcept {
  return text != nullptr && parseWhole(std::string_view(text), value);
}

// The number at the start of text as atoi reads it (blanks, a sign, the
// digits up to the first other character; 0 without digits), except that
// a number out of range gives the nearest int limit, where atoi's result
// is undefined.
inline int leadingInt(const char *text) noexcept {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  const char *end = text;
  while (*end >= '0' && *end <= '9') ++end;
  unsigned long long magnitude = 0;
  const std::errc error = std::from_chars(text, end, magnitude).ec;
  if (error == std::errc::result_out_of_range)
    return negative ? INT_MIN : INT_MAX;
  if (error != std::errc()) return 0;
  if (negative)
    return magnitude >= static_cast<unsigned long long>(INT_MAX) + 1
               ? INT_MIN
               : -static_cast<int>(magnitude);
  return magnitude > static_cast<unsigned long long>(INT_MAX)
             ? INT_MAX
             : static_cast<int>(magnitude);
}

}  // namespace hub
