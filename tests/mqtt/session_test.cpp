// The broker connection's pure parts: the back-off, what ends a
// read-back whatever the broker's order, the stream's accounting across a
// connection that breaks, the eager reads' cadence, and the order in
// which its users are told.
#include "accounting.h"
#include "session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace xapmqtt;
using namespace std::chrono_literals;

namespace {

TEST(Backoff, DoublesUpToSixteenSecondsAndStartsAgainOnceReadBack) {
  Backoff backoff;
  std::vector<int> waits;
  for (int attempt = 0; attempt < 7; ++attempt) waits.push_back(backoff.next());
  EXPECT_EQ(waits, (std::vector<int>{1, 2, 4, 8, 16, 16, 16}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1);
}

TEST(ReadBackEnd, CompleteOnlyAfterTheTokenAndAQuietSpell) {
  const ReadBackEnd::Clock::time_point t0{};
  ReadBackEnd end;
  end.begin(t0);
  EXPECT_FALSE(end.complete(t0 + 10s)) << "no token, no end";
  // The token first, the retained topics after it.
  end.tokenBack(t0 + 10ms);
  end.delivered(t0 + 300ms);
  end.delivered(t0 + 700ms);
  EXPECT_FALSE(end.complete(t0 + 1000ms));
  EXPECT_TRUE(end.complete(t0 + 1200ms));
  // A new connection starts without its token.
  end.begin(t0 + 2s);
  EXPECT_FALSE(end.complete(t0 + 5s));
}

TEST(Ledger, WhatNoAcknowledgementProvedIsCountedWhenTheConnectionGoes) {
  Ledger ledger;
  uint64_t datagram = 0;
  for (int n = 0; n < 5; ++n) ledger.handed(++datagram);
  ledger.expectProof(10);  // a marker after the five
  ledger.handed(++datagram);
  ledger.handed(++datagram);
  ledger.expectProof(11);  // a QoS 1 message of the stream, the eighth
  ledger.handed(++datagram);
  EXPECT_EQ(ledger.unproven(), 8u);
  EXPECT_TRUE(ledger.acknowledged(10));
  EXPECT_FALSE(ledger.acknowledged(10)) << "once";
  EXPECT_FALSE(ledger.acknowledged(99)) << "not expected";
  EXPECT_EQ(ledger.unproven(), 3u);
  EXPECT_EQ(ledger.lose(), 3u);
  // Anew: an acknowledgement of the last connection proves nothing.
  EXPECT_FALSE(ledger.acknowledged(11));
  ledger.handed(++datagram);
  EXPECT_EQ(ledger.unproven(), 1u);

  // Acknowledgements out of order: the later proof covers the earlier.
  Ledger crossed;
  crossed.handed(1);
  crossed.expectProof(1);
  crossed.handed(2);
  crossed.expectProof(2);
  EXPECT_TRUE(crossed.acknowledged(2));
  EXPECT_TRUE(crossed.acknowledged(1));
  EXPECT_EQ(crossed.lose(), 0u);
}

// 5 first; refused: 3.1.1 for good; ended unanswered: one 3.1.1
// attempt, kept once accepted, else 5 again.
TEST(ProtocolChoice, FallsBackTo311AsTheBrokerShows) {
  ProtocolChoice refused;
  refused.prefer5();
  EXPECT_TRUE(refused.v5());
  refused.refused();
  EXPECT_FALSE(refused.v5());
  EXPECT_FALSE(refused.endedUnanswered()) << "3.1.1 already";
  EXPECT_FALSE(refused.failed());
  EXPECT_FALSE(refused.v5());

  ProtocolChoice kept;
  kept.prefer5();
  EXPECT_TRUE(kept.endedUnanswered());
  EXPECT_FALSE(kept.v5());
  EXPECT_FALSE(kept.endedUnanswered()) << "one attempt in 3.1.1";
  EXPECT_TRUE(kept.accepted());
  EXPECT_FALSE(kept.accepted()) << "told once";
  EXPECT_FALSE(kept.failed());
  EXPECT_FALSE(kept.v5()) << "kept for good";

  ProtocolChoice other;
  other.prefer5();
  EXPECT_TRUE(other.endedUnanswered());
  EXPECT_TRUE(other.failed());
  EXPECT_TRUE(other.v5()) << "it was something else";
  EXPECT_TRUE(other.endedUnanswered()) << "and may be tried again";

  ProtocolChoice plain;
  EXPECT_FALSE(plain.v5());
  EXPECT_FALSE(plain.endedUnanswered());
}

// A datagram published raw and as JSON is one datagram; two datagrams of
// the same bytes are two; the first is counted whatever its number.
TEST(DatagramTally, TheMessagesOfOneDatagramCountOnce) {
  DatagramTally tally;
  int counted = 0;
  for (const uint64_t datagram : {0, 0, 1, 1, 2, 3, 3, 3, 1}) counted += tally.add(datagram);
  EXPECT_EQ(counted, 5);

  Ledger ledger;
  for (const uint64_t datagram : {7, 7, 8, 8, 9}) ledger.handed(datagram);
  EXPECT_EQ(ledger.lose(), 3u);
  Accounting accounting(10, 20);
  for (const uint64_t datagram : {4, 4, 5}) accounting.dropped(datagram);
  EXPECT_EQ(accounting.droppedCount(), 2u);
}

// A read-back counts only its own token, and retained messages only
// while its filters are subscribed.
TEST(ReadBack, OwnTokenAndRetainedMessagesWhileSubscribed) {
  const ReadBack::Clock::time_point t0{};
  ReadBack readBack;
  readBack.begin("tok", t0, 100);
  readBack.tokenArrived("other", t0);
  EXPECT_FALSE(readBack.complete(t0 + 1s));
  readBack.tokenArrived("tok", t0);
  EXPECT_TRUE(readBack.retained(t0 + 400ms));  // the quiet starts again
  EXPECT_FALSE(readBack.complete(t0 + 800ms));
  EXPECT_TRUE(readBack.complete(t0 + 900ms));
  readBack.ending(7);
  readBack.unsubscribed(6);
  EXPECT_TRUE(readBack.retained(t0 + 1s));
  readBack.unsubscribed(7);
  EXPECT_FALSE(readBack.retained(t0 + 1s));
  readBack.begin("tok2", t0, 100);
  readBack.ending(-1);  // the end could not be asked for
  EXPECT_FALSE(readBack.retained(t0));
  EXPECT_FALSE(readBack.overdue(105, 5));
  EXPECT_TRUE(readBack.overdue(106, 5));
}

// What is written within the publish call, or later, leaves nothing
// unwritten; the stream's bound and the room hold apart; a retained topic
// refused asks for a resync once the broker has caught up.
TEST(Accounting, UnwrittenMessagesBoundsAndResync) {
  Accounting accounting(2, 4);
  accounting.handing();
  accounting.written(1);  // within the call, before its id is known
  accounting.handed(1, true, false, 1);
  for (int mid : {2, 3}) {
    accounting.handing();
    accounting.handed(mid, true, false, mid);
  }
  EXPECT_FALSE(accounting.hasRoom(true)) << "two of the stream unwritten";
  EXPECT_TRUE(accounting.hasRoom(false));
  accounting.written(2);
  EXPECT_TRUE(accounting.hasRoom(true));
  for (int mid : {4, 5, 6}) {
    accounting.handing();
    accounting.handed(mid, false, true, 0);
  }
  EXPECT_FALSE(accounting.hasRoom(false)) << "four unwritten in all";
  EXPECT_FALSE(accounting.resyncDue()) << "not caught up yet";
  for (int mid : {3, 4, 5}) accounting.written(mid);
  EXPECT_TRUE(accounting.resyncDue());
  accounting.resynced();
  EXPECT_FALSE(accounting.resyncDue());
  // 6's acknowledgement proves the stream's three read; one more is not.
  accounting.written(6);
  accounting.handing();
  accounting.handed(7, true, false, 7);
  accounting.dropped(8);
  accounting.lose();
  EXPECT_EQ(accounting.droppedCount(), 2u);
  EXPECT_EQ(accounting.unreported(), 2u);
  accounting.reported();
  EXPECT_EQ(accounting.unreported(), 0u);
  EXPECT_TRUE(accounting.hasRoom(true)) << "nothing unwritten after the loss";
}

// One marker at a time: after the first unproven message, after
// kMarkEvery more or kMarkPause, and at each tick.
TEST(Accounting, MarkersOneAtATime) {
  const Accounting::Clock::time_point t0{};
  Accounting accounting(100, 200);
  EXPECT_FALSE(accounting.markerDue(true, t0)) << "nothing unproven";
  accounting.handing();
  accounting.handed(1, true, false, 1);
  EXPECT_TRUE(accounting.markerDue(false, t0 + 1s));
  accounting.markerSent(2, t0 + 1s);
  accounting.handing();
  accounting.handed(3, true, false, 2);
  EXPECT_FALSE(accounting.markerDue(true, t0 + 2s)) << "one on its way";
  accounting.written(2);
  EXPECT_FALSE(accounting.markerDue(false, t0 + 1s + 50ms));
  EXPECT_TRUE(accounting.markerDue(false, t0 + 1s + Accounting::kMarkPause));
  EXPECT_TRUE(accounting.markerDue(true, t0 + 1s));
}

TEST(EagerReads, LooksEveryEighthQuietWakeUpAndEveryOneWhileMoreCome) {
  EagerReads reads;
  std::string looks;
  const auto wake = [&](bool more) {
    const bool look = reads.wake();
    looks += look ? 'L' : '.';
    if (look) reads.looked(more);
  };
  for (int i = 0; i < 16; ++i) wake(false);
  EXPECT_EQ(looks, ".......L.......L");
  EXPECT_FALSE(reads.draining());
  // One look finds more: every wake-up looks until one finds none, then
  // every eighth quiet one again.
  looks.clear();
  for (int i = 0; i < 7; ++i) wake(false);
  wake(true);
  EXPECT_TRUE(reads.draining());
  wake(true);
  wake(true);
  wake(false);
  EXPECT_FALSE(reads.draining());
  for (int i = 0; i < 8; ++i) wake(false);
  EXPECT_EQ(looks, ".......LLLL.......L");
}

TEST(EagerReads, AnAcknowledgementReadCountsForItsWakeUpAlone) {
  EagerReads reads;
  reads.wake();
  EXPECT_FALSE(reads.acknowledgedInWake());
  reads.acknowledgementRead();
  reads.acknowledgementRead();
  EXPECT_TRUE(reads.acknowledgedInWake());
  reads.wake();
  EXPECT_FALSE(reads.acknowledgedInWake());
}

// A connection as Connection uses the walk: its users are told in order,
// each publishes, and a publication that finds the socket gone keeps the
// loss during a walk (later ones are away without trying the socket) and
// handles it at once outside one. What happens is written down in order.
class TellingUsers : public ::testing::Test {
 protected:
  struct User {
    std::string name;
    std::function<bool()> hook;  // true: taken, the walk ends
  };

  bool tell(const std::vector<User *> &users) {
    return walk_.walk(
        users, [](User &user) { return user.hook(); },
        [this](const std::string &why) { said("loss: " + why); });
  }
  // Connection::send
  bool publish(const std::string &who) {
    if (walk_.lossKept()) return said(who + " away"), false;
    if (socketGone_) {
      said(who + " finds it broken");
      if (!walk_.keepLoss("found by " + who)) said("loss: found by " + who);
      return false;
    }
    return said(who + " written"), true;
  }
  void said(const std::string &what) { events_.push_back(what); }

  UsersWalk walk_;
  bool socketGone_ = false;
  std::vector<std::string> events_;
};

TEST_F(TellingUsers, ALossFoundMidWalkIsHandledOnceAfterEveryUserWasTold) {
  User first{"first", [&] { return publish("first"), false; }};
  User second{"second", [&] {
                socketGone_ = true;
                publish("second");
                return publish("second again"), false;
              }};
  User third{"third", [&] { return publish("third"), false; }};
  EXPECT_FALSE(tell({&first, &second, &third}));
  EXPECT_EQ(events_, (std::vector<std::string>{"first written", "second finds it broken",
                                               "second again away", "third away",
                                               "loss: found by second"}));
  // Handled: the next walk is not away (the real connection is Waiting
  // by then; here the socket came back).
  events_.clear();
  socketGone_ = false;
  tell({&third});
  EXPECT_EQ(events_, (std::vector<std::string>{"third written"}));
}

TEST_F(TellingUsers, AWalkWithinAWalkLeavesTheLossToTheOutermost) {
  User breaks{"breaks", [&] {
                socketGone_ = true;
                return publish("inner"), false;
              }};
  User after{"after", [&] { return publish("after"), false; }};
  User walks{"walks", [&] {
               tell({&breaks, &after});
               said("inner walk over");
               return false;
             }};
  User last{"last", [&] { return publish("last"), false; }};
  tell({&walks, &last});
  EXPECT_EQ(events_, (std::vector<std::string>{"inner finds it broken", "after away",
                                               "inner walk over", "last away",
                                               "loss: found by inner"}));
}

TEST_F(TellingUsers, AClaimEndsTheWalkAndALossOutsideOneIsHandledAtOnce) {
  User claims{"claims", [&] {
                socketGone_ = true;
                publish("claims");
                return true;
              }};
  User never{"never", [&] { return said("never told"), false; }};
  EXPECT_TRUE(tell({&claims, &never}));
  EXPECT_EQ(events_, (std::vector<std::string>{"claims finds it broken",
                                               "loss: found by claims"}));
  events_.clear();
  publish("alone");
  EXPECT_EQ(events_,
            (std::vector<std::string>{"alone finds it broken", "loss: found by alone"}));
  EXPECT_FALSE(walk_.lossKept());
}

}  // namespace
