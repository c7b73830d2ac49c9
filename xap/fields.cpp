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
    for (size_t i = !text.empty() && text[0] == '-' ? 1 : 0; i < text.size(); ++i)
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
    if (fault == nullptr) fault = readPart(slice(text, slash + 1, text.size()), &read.range);
    if (fault == nullptr && !(read.range > 0)) fault = "has a range of 0 or less";
  } else {
    fault = readPart(text, &read.value);
  }
  if (fault == nullptr && read.form != LevelForm::Plain) {
    if (read.value < 0)
      fault = "is below 0";
    else if (read.value > read.range)
      fault = read.form == LevelForm::Percent ? "is above 100%" : "is above its range";
  }
  if (fault != nullptr) {
    if (why != nullptr) *why = fault;
    return false;
  }
  *level = read;
  return true;
}

}  // namespace xap
