// What identifies a datagram that a linked bridge publishes: the run of
// the bridge (a number it picks at random at each start, so that a
// restart, which numbers its datagrams from 1 again, is never taken for
// the old run) and the datagram's number in that run. It travels as the
// first line of the payload, before the datagram's bytes, so that it
// survives every broker and MQTT 3.1.1 as well as 5:
//
//   @RUN NUMBER\n<the datagram>
//
// Copies of one publication (a second broker path, QoS 1 delivering it
// again after a reconnection) carry the same stamp; a device that sends
// the same bytes twice makes two publications with two stamps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace xapmqtt {

struct Stamp {
  uint64_t run = 0;
  uint64_t number = 0;  // from 1
};

// The payload that carries datagram under stamp.
std::string stampedPayload(const Stamp &stamp, std::string_view datagram);

// A payload's stamp and the datagram after it: true when the payload
// starts with a stamp line (both numbers whole, decimal and above 0).
// False, with *datagram the whole payload, for one without: what a bridge
// of an earlier version or a person at mosquitto_pub publishes.
bool readStampedPayload(std::string_view payload, Stamp *stamp,
                        std::string_view *datagram);

// The stamps heard lately, by publisher and run: which publication is the
// first copy. Each run remembers a window of kWindow numbers below the
// highest it has heard, so that copies that come late or out of order by
// another path are still known; a number below the window is taken for a
// copy, since the path that brought the higher ones brought it before.
// Bounded: kRuns runs a publisher and kPublishers publishers, the least
// lately heard forgotten first.
class SeenStamps {
 public:
  static constexpr uint64_t kWindow = 16384;
  static constexpr size_t kRuns = 2;
  static constexpr size_t kPublishers = 256;

  // True the first time publisher's stamp is offered, false for a copy.
  bool firstCopy(std::string_view publisher, const Stamp &stamp);

  size_t publishers() const { return publishers_.size(); }

 private:
  struct Run {
    uint64_t id = 0;  // 0: unused
    uint64_t highest = 0;
    uint64_t heard = 0;          // when, in offers
    std::vector<uint64_t> bits;  // kWindow bits, number % kWindow
  };
  struct Publisher {
    std::array<Run, kRuns> runs;
    uint64_t heard = 0;
  };
  static bool firstInRun(Run &run, uint64_t number);
  Publisher &publisher(std::string_view name);

  std::unordered_map<std::string, Publisher> publishers_;
  uint64_t offers_ = 0;
};

}  // namespace xapmqtt
