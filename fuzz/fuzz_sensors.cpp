// The sensor files' readers on arbitrary text, as a file of the kernel's
// (or a probe's) may hold anything: the millidegree reader takes a whole
// number in range and nothing else, its level text reads back as the
// same value, a w1_slave reading holds only what its lines said, an
// endpoint name is always a valid sub-address; and the board's parsers
// (proc/stat, loadavg, meminfo, net/wireless, get_throttled, the mount
// table) give only values in their bounds, names that are sub-addresses,
// and never more mounts than asked.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "board.h"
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

  xapsensors::CpuTimes before, after;
  if (xapsensors::parseCpuTimes(text, &before)) {
    FUZZ_CHECK(before.idle <= before.total);
    after = before;
    after.total += 100;
    std::int64_t use = -1;
    FUZZ_CHECK(xapsensors::cpuUse(before, after, &use) && use == 100000);
  }
  std::int64_t loads[3] = {};
  if (xapsensors::parseLoad(text, loads))
    for (const std::int64_t load : loads)
      FUZZ_CHECK(load >= 0 && load <= 1000000000);
  xapsensors::Memory memory;
  if (xapsensors::parseMemory(text, &memory))
    FUZZ_CHECK(memory.total <= (1ull << 50) && memory.swapFree <= (1ull << 50));
  std::int64_t signal = 0;
  if (xapsensors::parseWireless(text, "wlan0", &signal))
    FUZZ_CHECK(signal >= -256000 && signal < 64000);
  std::uint32_t bits = 0;
  xapsensors::parseThrottled(text, &bits);
  const auto mounts = xapsensors::parseMounts(text, 8);
  FUZZ_CHECK(mounts.size() <= 8);
  for (const xapsensors::Mount &mount :
       xapsensors::dataMounts(mounts, {"/tmp"})) {
    FUZZ_CHECK(!mount.point.empty() && mount.point[0] == '/');
    const std::string disk = xapsensors::mountName(mount.point);
    FUZZ_CHECK(!disk.empty() && disk.size() <= 32);
  }

  const std::string name = xapsensors::endpointName(text);
  FUZZ_CHECK(!name.empty() && name.size() <= 32);
  FUZZ_CHECK(name.front() != '-' && name.back() != '-');
  for (const char c : name)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-');
  return 0;
}
