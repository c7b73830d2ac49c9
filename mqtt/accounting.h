// What the broker connection has handed to libmosquitto and what became
// of it, by message id: the messages not yet written (the stream's
// bounded by the queue, all of them by the room a full publication of
// the state takes), the stream's ledger with its markers, a retained
// topic refused for want of room, and the messages dropped. Pure: the
// connection tells it each event.
#pragma once

#include "session.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace xapmqtt {

class Accounting {
 public:
  using Clock = std::chrono::steady_clock;
  // At most one marker this often, beside one each Ledger::kMarkEvery
  // messages and one each tick.
  static constexpr std::chrono::milliseconds kMarkPause{100};

  // streamBound messages of the stream unwritten at most, and room of
  // all.
  Accounting(size_t streamBound, size_t room) : streamBound_(streamBound), room_(room) {}

  // Whether one more may be handed: of the stream, below its bound and
  // the room; else below the room. A retained topic refused marks a
  // resync.
  bool hasRoom(bool stream) {
    if ((stream && unwrittenStream_ >= streamBound_) || unwritten_.size() >= room_) {
      if (!stream) resync_ = true;
      return false;
    }
    return true;
  }

  // Around the library's publish call: what it writes within the call is
  // told (written) before the caller knows the id.
  void handing() { handing_ = true; }
  void handFailed() {
    handing_ = false;
    writtenEarly_.clear();
  }
  // Handed with id mid: of the stream (a message of datagram) or not,
  // and whose acknowledgement proves what was handed before it (QoS 1).
  void handed(int mid, bool stream, bool proof, uint64_t datagram) {
    handing_ = false;
    const bool early =
        std::find(writtenEarly_.begin(), writtenEarly_.end(), mid) != writtenEarly_.end();
    writtenEarly_.clear();
    if (stream) ledger_.handed(datagram);
    if (proof) ledger_.expectProof(mid);
    if (early) return;
    unwritten_.emplace(mid, stream);
    if (stream) ++unwrittenStream_;
  }
  // The library's word on mid: written (QoS 0) or acknowledged (QoS 1).
  void written(int mid) {
    if (ledger_.acknowledged(mid) && mid == markerMid_) markerMid_ = -1;
    const auto found = unwritten_.find(mid);
    if (found == unwritten_.end()) {
      // Written within the publish call, or from an earlier connection.
      if (handing_) writtenEarly_.push_back(mid);
      return;
    }
    if (found->second) --unwrittenStream_;
    unwritten_.erase(found);
  }

  // A QoS 1 marker after the stream's messages not proven read yet: one
  // at a time, after the first of them, then after kMarkEvery more or
  // kMarkPause after the last marker, and at each tick while some are
  // unproven.
  bool markerDue(bool tick, Clock::time_point now) const {
    if (markerMid_ >= 0 || ledger_.unproven() == 0) return false;
    return tick || ledger_.sinceMark() >= Ledger::kMarkEvery ||
           now - markedAt_ >= kMarkPause;
  }
  void markerSent(int mid, Clock::time_point now) {
    markerMid_ = mid;
    markedAt_ = now;
    ledger_.marked();
    ledger_.expectProof(mid);
  }

  // The broker has caught up: the stream's unwritten at most half its
  // bound; and all of them too, for a resync.
  bool streamCaughtUp() const { return unwrittenStream_ <= streamBound_ / 2; }
  bool resyncDue() const { return resync_ && unwritten_.size() <= streamBound_ / 2; }
  // Everything is published again (after a read-back or a resync).
  void resynced() { resync_ = false; }

  // A message of datagram dropped; the counts are of datagrams (see
  // DatagramTally).
  void dropped(uint64_t datagram) {
    if (droppedTally_.add(datagram)) ++dropped_;
  }
  unsigned long droppedCount() const { return dropped_; }
  // Dropped since the count was last published, and that it was.
  unsigned long unreported() const { return dropped_ - reported_; }
  void reported() { reported_ = dropped_; }

  // The connection is gone: what the broker has not been proven to have
  // read is counted as dropped, and nothing is unwritten any more.
  void lose() {
    dropped_ += ledger_.lose();
    markerMid_ = -1;
    unwritten_.clear();
    unwrittenStream_ = 0;
  }

 private:
  size_t streamBound_, room_;
  // Handed and not yet written, by message id: true for the stream.
  std::unordered_map<int, bool> unwritten_;
  size_t unwrittenStream_ = 0;
  bool handing_ = false;           // within the publish call
  std::vector<int> writtenEarly_;  // ids written within it
  // The stream's messages since the broker last proved it read them.
  Ledger ledger_;
  int markerMid_ = -1;  // the marker on its way, or -1
  Clock::time_point markedAt_;
  bool resync_ = false;  // a retained topic was refused: publish all again
  unsigned long dropped_ = 0, reported_ = 0;
  DatagramTally droppedTally_;
};

}  // namespace xapmqtt
