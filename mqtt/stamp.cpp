/*
 * Puts a publisher's run and number in front of a datagram as one text line, reads that line back,
 * and tells the first copy of a publication from later ones. A stamp passes from
 * readStampedPayload to firstCopy, which finds or makes the publisher's entry, then the run's,
 * then tests one bit of that run's window. One count of offers orders both publishers and runs by
 * when they were last heard.
 */
#include "stamp.h"

#include "xap/text.h"

#include <algorithm>

namespace xapmqtt {

std::string stampedPayload(const Stamp &stamp, std::string_view datagram) {
  std::string payload;
  payload.reserve(datagram.size() + 42);
  payload += '@';
  payload += std::to_string(stamp.run);
  payload += ' ';
  payload += std::to_string(stamp.number);
  payload += '\n';
  payload += datagram;
  return payload;
}

bool readStampedPayload(std::string_view payload, Stamp *stamp,
                        std::string_view *datagram) {
  *datagram = payload;
  if (payload.empty() || payload[0] != '@') return false;
  const size_t space = payload.find(' ');
  const size_t end = payload.find('\n');
  if (space == std::string_view::npos || end == std::string_view::npos || space > end)
    return false;
  Stamp read;
  if (!xap::parseWhole(payload.substr(1, space - 1), &read.run) ||
      !xap::parseWhole(payload.substr(space + 1, end - space - 1), &read.number) ||
      read.run == 0 || read.number == 0)
    return false;
  *stamp = read;
  *datagram = payload.substr(end + 1);
  return true;
}

bool SeenStamps::firstCopy(std::string_view name, const Stamp &stamp) {
  Publisher &p = publisher(name);
  p.heard = ++offers_;
  Run *run = nullptr;
  for (Run &r : p.runs)
    if (r.id == stamp.run) run = &r;
  if (run == nullptr) {
    // A run not heard lately: in the place of the one heard least lately.
    run =
        &*std::min_element(p.runs.begin(), p.runs.end(),
                           [](const Run &a, const Run &b) { return a.heard < b.heard; });
    run->id = stamp.run;
    run->highest = 0;
    run->bits.assign(kWindow / 64, 0);
  }
  run->heard = offers_;
  return firstInRun(*run, stamp.number);
}

bool SeenStamps::firstInRun(Run &run, uint64_t number) {
  auto bit = [&](uint64_t n) -> uint64_t & { return run.bits[(n % kWindow) / 64]; };
  auto mask = [](uint64_t n) { return uint64_t{1} << (n % 64); };
  if (number > run.highest) {
    // The numbers skipped on the way up are not heard yet.
    if (number - run.highest >= kWindow) {
      // A jump of a whole window or more reuses every bit, so all are cleared. A smaller one
      // clears only the numbers passed over: from 5 to 9 these are 6, 7 and 8.
      std::fill(run.bits.begin(), run.bits.end(), 0);
    } else {
      for (uint64_t n = run.highest + 1; n < number; ++n) bit(n) &= ~mask(n);
    }
    bit(number) |= mask(number);
    run.highest = number;
    return true;
  }
  // Checked before the bit, which by now stands for a higher number.
  if (run.highest - number >= kWindow) return false;
  if ((bit(number) & mask(number)) != 0) return false;
  bit(number) |= mask(number);
  return true;
}

SeenStamps::Publisher &SeenStamps::publisher(std::string_view name) {
  const std::string key(name);
  auto found = publishers_.find(key);
  if (found != publishers_.end()) return found->second;
  // Making room before the insertion keeps the map at kPublishers entries and the new publisher,
  // not yet heard, from being the one dropped.
  if (publishers_.size() >= kPublishers) {
    auto oldest = std::min_element(
        publishers_.begin(), publishers_.end(),
        [](const auto &a, const auto &b) { return a.second.heard < b.second.heard; });
    publishers_.erase(oldest);
  }
  return publishers_[key];
}

}  // namespace xapmqtt
