/*
 * Each add() queues an entry and raises its key's two counts; expire() pops the queue from the
 * front and lowers them, while removeOne() uses up only the available count.
 */
#include "recent.h"

#include <algorithm>

namespace xapmqtt {

void RecentSet::expire(Clock::time_point now) {
  while (!order_.empty() &&
         (order_.front().expires <= now || order_.size() > kMax)) {
    const auto found = keys_.find(order_.front().key);
    if (found != keys_.end()) {
      Seen &seen = found->second;
      // Added twice and used once, a key has entries 2 and available 1; when its first entry goes,
      // both are 1: the use is charged to the oldest.
      if (--seen.entries <= 0)
        keys_.erase(found);
      else
        seen.available = std::min(seen.available, seen.entries);
    }
    order_.pop_front();
  }
}

void RecentSet::add(uint64_t key, Clock::duration window, Clock::time_point now) {
  order_.push_back(Entry{now + window, key});
  Seen &seen = keys_[key];
  ++seen.entries;
  ++seen.available;
  seen.expires = std::max(seen.expires, now + window);
  expire(now);
}

bool RecentSet::contains(uint64_t key, Clock::time_point now) {
  expire(now);
  const auto found = keys_.find(key);
  return found != keys_.end() && found->second.available > 0 &&
         found->second.expires > now;
}

bool RecentSet::removeOne(uint64_t key, Clock::time_point now) {
  if (!contains(key, now)) return false;
  --keys_[key].available;
  return true;
}

}  // namespace xapmqtt
