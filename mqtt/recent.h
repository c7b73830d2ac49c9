// What has been seen lately, by a hash of its bytes: the link's memory of
// the datagrams it broadcast.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

namespace xapmqtt {

// What has been seen lately, by a hash of its bytes; each entry lasts a
// window of its own. Bounded: beyond kMax entries the oldest go early.
class RecentSet {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMax = 65536;

  void add(uint64_t key, Clock::duration window, Clock::time_point now);
  // Whether the key is there and not expired.
  bool contains(uint64_t key, Clock::time_point now);
  // Whether it is, and then uses up one of the times it was added.
  bool removeOne(uint64_t key, Clock::time_point now);
  size_t size() const { return order_.size(); }

 private:
  void expire(Clock::time_point now);
  struct Entry {
    Clock::time_point expires;
    uint64_t key;
  };
  struct Seen {
    int entries = 0;    // in order_
    int available = 0;  // left for removeOne()
    Clock::time_point expires;  // the latest of its entries'
  };
  // Entries in the order added. Their windows differ: one that lasts
  // longer holds the shorter ones behind it in memory (never in
  // contains(), which reads each key's own expiry).
  std::deque<Entry> order_;
  std::unordered_map<uint64_t, Seen> keys_;
};

}  // namespace xapmqtt
