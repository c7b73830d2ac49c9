// The sensor files' readers on arbitrary text, as a file of the kernel's
// (or a probe's) may hold anything: the millidegree reader takes a whole
// number in range and nothing else, its level text reads back as the
// same value, a w1_slave reading holds only what its lines said, and an
// endpoint name is always a valid sub-address.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "sensors.h"
#include "xap/text.h"

namespace {

bool digitsOnly(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

void checkValue(long millidegrees) {
  FUZZ_CHECK(millidegrees >= -273150 && millidegrees <= 1000000);
  const std::string level = xapsensors::levelText(millidegrees);
  double back = 0;
  FUZZ_CHECK(xap::parseDecimal(level, &back));
  FUZZ_CHECK(std::fabs(back * 1000 - static_cast<double>(millidegrees)) < 0.5);
  FUZZ_CHECK(level.find('e') == std::string::npos);
  FUZZ_CHECK(level.size() < 2 || level.back() != '0' ||
             level.find('.') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);

  long value = 0;
  if (xapsensors::parseMillidegrees(text, &value)) {
    std::string_view number = text;
    if (!number.empty() && number.back() == '\n') number.remove_suffix(1);
    FUZZ_CHECK(digitsOnly(number));
    checkValue(value);
  }

  const xapsensors::Reading reading = xapsensors::readOneWire(text);
  if (reading.ok) {
    const std::string_view first = text.substr(0, text.find('\n'));
    FUZZ_CHECK(first.find("crc=") != std::string_view::npos);
    FUZZ_CHECK(first.size() >= 4 && first.substr(first.size() - 4) == " YES");
    checkValue(reading.millidegrees);
  } else {
    FUZZ_CHECK(!reading.problem.empty());
  }

  const std::string name = xapsensors::endpointName(text);
  FUZZ_CHECK(!name.empty() && name.size() <= 32);
  FUZZ_CHECK(name.front() != '-' && name.back() != '-');
  for (const char c : name)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-');
  return 0;
}
