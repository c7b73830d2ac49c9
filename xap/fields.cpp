#include "xap/fields.h"

#include "xap/text.h"

namespace xap {

namespace {

// text[from, to), without string_view's checks.
std::string_view slice(std::string_view text, size_t from, size_t to) noexcept {
  return std::string_view(text.data() + from, to - from);
}

bool readBounded(const char *text, long min, long max, long *value) noexcept {
  long parsed = 0;
  if (!parseWhole(text, &parsed) || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

// N or M of a level: a finite decimal within kLevelMax.
const char *readPart(std::string_view text, double *value) noexcept {
  double parsed = 0;
  if (!parseDecimal(text, &parsed)) {
    // Digits beyond a double's range are a number all the same.
    size_t digits = 0, others = 0;
    for (size_t i = !text.empty() && text[0] == '-' ? 1 : 0; i < text.size();
         ++i)
      ++(text[i] >= '0' && text[i] <= '9' ? digits : others);
    return digits > 0 && others == 0 ? "is too large" : "is not N, N% or N/M";
  }
  if (parsed > kLevelMax || parsed < -kLevelMax) return "is too large";
  *value = parsed;
  return nullptr;
}

}  // namespace

bool readInterval(const char *text, long *seconds) noexcept {
  return readBounded(text, kIntervalMin, kIntervalMax, seconds);
}

bool readHop(const char *text, long *hop) noexcept {
  return readBounded(text, kHopMin, kHopMax, hop);
}

bool readPort(const char *text, long *port) noexcept {
  return readBounded(text, kPortMin, kPortMax, port);
}

bool readBscId(const char *text, long *id) noexcept {
  if (text == nullptr) return false;
  long value = 0;
  size_t digits = 0;
  for (; text[digits] != '\0'; ++digits) {
    const char c = asciiLower(text[digits]);
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0 || digits == 2) return false;
    value = value * 16 + digit;
  }
  if (digits == 0 || value == 0) return false;
  *id = value;
  return true;
}

bool readLevel(std::string_view text, Level *level, const char **why) noexcept {
  Level read;
  const char *fault = nullptr;
  const size_t slash = text.find('/');
  if (!text.empty() && text.back() == '%') {
    read.form = LevelForm::Percent;
    read.range = 100;
    fault = readPart(slice(text, 0, text.size() - 1), &read.value);
  } else if (slash != std::string_view::npos) {
    read.form = LevelForm::Fraction;
    fault = readPart(slice(text, 0, slash), &read.value);
    if (fault == nullptr)
      fault = readPart(slice(text, slash + 1, text.size()), &read.range);
    if (fault == nullptr && !(read.range > 0))
      fault = "has a range of 0 or less";
  } else {
    fault = readPart(text, &read.value);
  }
  if (fault == nullptr && read.form != LevelForm::Plain) {
    if (read.value < 0)
      fault = "is below 0";
    else if (read.value > read.range)
      fault = read.form == LevelForm::Percent ? "is above 100%"
                                              : "is above its range";
  }
  if (fault != nullptr) {
    if (why != nullptr) *why = fault;
    return false;
  }
  *level = read;
  return true;
}

bool readUnknownLevel(std::string_view text, double *range) noexcept {
  if (text == "?") {
    *range = 0;
    return true;
  }
  if (text.size() < 3 || text[0] != '?' || text[1] != '/') return false;
  double read = 0;
  if (readPart(slice(text, 2, text.size()), &read) != nullptr || !(read > 0))
    return false;
  *range = read;
  return true;
}

bool isBscBlock(std::string_view block, std::string_view name) noexcept {
  if (block.size() < name.size() ||
      !equalsNoCase(slice(block, 0, name.size()), name))
    return false;
  if (block.size() == name.size()) return true;
  if (block[name.size()] != '.' || block.size() == name.size() + 1)
    return false;
  for (size_t i = name.size() + 1; i < block.size(); ++i)
    if (block[i] < '0' || block[i] > '9') return false;
  return true;
}

}  // namespace xap
