// The pure parts of the broker connection's life: the back-off between
// attempts, the protocol of the next one, the read-back and what ends it,
// the ledger of the message stream across a connection that breaks, the
// eager reads' cadence, and the order in which the users are told.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace xapmqtt {

// The wait before the next attempt: 1, 2, 4, 8, then 16 seconds, and 1
// again once a connection has been read back.
class Backoff {
 public:
  static constexpr int kMax = 16;
  // The wait before this attempt; the next one's is twice as long.
  int next() {
    const int wait = seconds_;
    seconds_ = seconds_ * 2 > kMax ? kMax : seconds_ * 2;
    return wait;
  }
  void reset() { seconds_ = 1; }

 private:
  int seconds_ = 1;
};

// Which MQTT the next attempt speaks: 5 first when asked for; a broker
// that refuses 5 gets 3.1.1 for the life of the process; one that ends an
// MQTT 5 attempt unanswered gets one attempt in 3.1.1, kept once it is
// accepted, and 5 again when it fails as well (it was something else).
class ProtocolChoice {
 public:
  void prefer5() { v5_ = true; }
  bool v5() const { return v5_; }
  // The broker answered 5 with "unsupported": 3.1.1 from now on.
  void refused() { v5_ = false; }
  // An attempt ended without an answer: true when the next, at once, is
  // the one in 3.1.1.
  bool endedUnanswered() {
    if (!v5_ || trying311_) return false;
    v5_ = false;
    trying311_ = true;
    return true;
  }
  // Accepted: true when it was that attempt in 3.1.1, which is kept.
  bool accepted() { return std::exchange(trying311_, false); }
  // The attempt or the connection failed: true when it was that attempt
  // in 3.1.1, and 5 comes again.
  bool failed() {
    if (!trying311_) return false;
    trying311_ = false;
    v5_ = true;
    return true;
  }

 private:
  bool v5_ = false, trying311_ = false;
};

// MQTT orders a broker's deliveries per topic only: the token that the
// bridge publishes after subscribing may come back before the retained
// topics of its other subscriptions. A read-back is complete once the
// token is back and kQuiet has passed since it and since the last
// retained delivery.
class ReadBackEnd {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kQuiet{500};

  void begin(Clock::time_point now) {
    tokenBack_ = false;
    last_ = now;
  }
  void delivered(Clock::time_point now) { last_ = now; }
  void tokenBack(Clock::time_point now) {
    tokenBack_ = true;
    last_ = now;
  }
  bool complete(Clock::time_point now) const {
    return tokenBack_ && now - last_ >= kQuiet;
  }

 private:
  bool tokenBack_ = false;
  Clock::time_point last_;
};

// One read-back: the token the connection publishes after subscribing,
// whether the read-back's filters are still subscribed (until the broker
// acknowledges their end, what comes on them counts), and what ends it.
class ReadBack {
 public:
  using Clock = ReadBackEnd::Clock;

  void begin(std::string token, Clock::time_point now, long seconds) {
    token_ = std::move(token);
    subscribed_ = true;
    unsubscribeMid_ = -1;
    started_ = seconds;
    end_.begin(now);
  }
  // The token is also the payload of the stream's markers.
  const std::string &token() const { return token_; }
  void tokenArrived(std::string_view payload, Clock::time_point now) {
    if (payload == token_) end_.tokenBack(now);
  }
  // A retained message: true when it counts (the filters are subscribed).
  bool retained(Clock::time_point now) {
    if (!subscribed_) return false;
    end_.delivered(now);
    return true;
  }
  bool complete(Clock::time_point now) const { return end_.complete(now); }
  // Begun more than limit seconds before seconds.
  bool overdue(long seconds, long limit) const { return seconds - started_ > limit; }
  // The filters' end asked for with id mid; -1 when it could not be.
  void ending(int mid) {
    unsubscribeMid_ = mid;
    if (mid < 0) subscribed_ = false;
  }
  void unsubscribed(int mid) {
    if (mid == unsubscribeMid_) subscribed_ = false;
  }
  // The connection is gone.
  void cancel() { subscribed_ = false; }

 private:
  std::string token_;
  bool subscribed_ = false;
  int unsubscribeMid_ = -1;
  long started_ = 0;
  ReadBackEnd end_;
};

// Datagrams counted from their messages. The messages of one datagram
// (its raw bytes for the link, its JSON) are published one after another,
// each with the number of the datagram the runtime received last, so a
// message counts only when its number differs from the one before it.
class DatagramTally {
 public:
  // True when the message of datagram begins one not counted yet.
  bool add(uint64_t datagram) {
    if (any_ && datagram == last_) return false;
    any_ = true;
    last_ = datagram;
    return true;
  }

 private:
  bool any_ = false;
  uint64_t last_ = 0;
};

// The stream's datagrams on one connection: how many were handed to the
// client (in their messages), and how many of the first of them the
// broker has proven to have read, by acknowledging a QoS 1 message sent
// after them. When the connection breaks, the rest is counted as lost:
// some may have been delivered all the same, none is lost uncounted.
class Ledger {
 public:
  // A marker goes after this many unproven datagrams, at most one at a
  // time.
  static constexpr unsigned long kMarkEvery = 64;

  // A message of datagram handed to the client.
  void handed(uint64_t datagram) {
    if (tally_.add(datagram)) ++handed_;
  }
  // A QoS 1 message with id mid, handed after the messages counted so
  // far (after this one, when it is one of the stream's).
  void expectProof(int mid) { proofs_[mid] = handed_; }
  // The acknowledgement of mid; false for an id not expected.
  bool acknowledged(int mid) {
    const auto found = proofs_.find(mid);
    if (found == proofs_.end()) return false;
    if (found->second > proven_) proven_ = found->second;
    proofs_.erase(found);
    return true;
  }
  unsigned long unproven() const { return handed_ - proven_; }
  unsigned long sinceMark() const { return handed_ - marked_; }
  void marked() { marked_ = handed_; }
  // The connection is gone: the count of what was not proven read; the
  // ledger starts anew.
  unsigned long lose() {
    const unsigned long lost = unproven();
    *this = Ledger();
    return lost;
  }

 private:
  unsigned long handed_ = 0, proven_ = 0, marked_ = 0;
  DatagramTally tally_;
  std::unordered_map<int, unsigned long> proofs_;
};

// The reads of a connection served eagerly beyond the first of each
// wake-up: whether it looks for more packets, a system call that finds
// nothing when packets come one at a time (after a wake-up that found no
// more, only every kLookEvery-th of them looks, until one finds more
// again), how many it reads at most, and whether it read an
// acknowledgement of a publication, which is then acknowledged at once.
class EagerReads {
 public:
  static constexpr int kReadsPerWake = 64;
  static constexpr unsigned kLookEvery = 8;

  // A wake-up: whether it looks for more packets after its first read.
  bool wake() {
    acknowledgedAtWake_ = acknowledged_;
    return draining_ || ++quietWakes_ % kLookEvery == 0;
  }
  // What the look found; whether the last found more, which are read.
  void looked(bool more) { draining_ = more; }
  bool draining() const { return draining_; }
  // An acknowledgement of a publication was read; whether one was since
  // the wake-up.
  void acknowledgementRead() { ++acknowledged_; }
  bool acknowledgedInWake() const { return acknowledged_ != acknowledgedAtWake_; }

 private:
  unsigned long acknowledged_ = 0, acknowledgedAtWake_ = 0;
  bool draining_ = false;
  unsigned quietWakes_ = 0;  // wake-ups while the last look found none
};

// A walk over the connection's users, telling each in the order added.
// Told in one direction: a loss that a publication finds meanwhile is not
// handled at once (the users after it would be told of a connection gone
// under them, and the loss handled again for each); it is kept, every
// later publication of the walk is away, and it is handled once, after
// the outermost walk has told every user.
class UsersWalk {
 public:
  // Calls tell(user) for each of users in order, until one returns true;
  // whether one did. A loss kept meanwhile goes to handleLoss(why) once
  // the outermost walk is over.
  template <typename Users, typename Tell, typename HandleLoss>
  bool walk(const Users &users, Tell tell, HandleLoss handleLoss) {
    ++depth_;
    bool told = false;
    for (auto *user : users)
      if ((told = tell(*user))) break;
    if (--depth_ == 0 && lossKept_) {
      lossKept_ = false;
      handleLoss(std::exchange(why_, {}));
    }
    return told;
  }
  // A publication found the connection broken, for why: true when the
  // loss is kept for the end of the walk (the first of them), false
  // outside a walk, where it is handled at once.
  bool keepLoss(std::string why) {
    if (depth_ == 0) return false;
    if (!lossKept_) why_ = std::move(why);
    lossKept_ = true;
    return true;
  }
  // A loss waits for the end of the walk: publications are away.
  bool lossKept() const { return lossKept_; }

 private:
  int depth_ = 0;  // walks within walks
  bool lossKept_ = false;
  std::string why_;
};

}  // namespace xapmqtt
