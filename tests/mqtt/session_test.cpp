// The broker connection's pure parts: the back-off, what ends a
// read-back whatever the broker's order, and the stream's accounting
// across a connection that breaks.
#include "session.h"

#include <gtest/gtest.h>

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
  for (int n = 0; n < 5; ++n) ledger.handed();
  ledger.expectProof(10);  // a marker after the five
  ledger.handed();
  ledger.handed();
  ledger.expectProof(11);  // a QoS 1 message of the stream, the eighth
  ledger.handed();
  EXPECT_EQ(ledger.unproven(), 8u);
  EXPECT_TRUE(ledger.acknowledged(10));
  EXPECT_FALSE(ledger.acknowledged(10)) << "once";
  EXPECT_FALSE(ledger.acknowledged(99)) << "not expected";
  EXPECT_EQ(ledger.unproven(), 3u);
  EXPECT_EQ(ledger.lose(), 3u);
  // Anew: an acknowledgement of the last connection proves nothing.
  EXPECT_FALSE(ledger.acknowledged(11));
  ledger.handed();
  EXPECT_EQ(ledger.unproven(), 1u);

  // Acknowledgements out of order: the later proof covers the earlier.
  Ledger crossed;
  crossed.handed();
  crossed.expectProof(1);
  crossed.handed();
  crossed.expectProof(2);
  EXPECT_TRUE(crossed.acknowledged(2));
  EXPECT_TRUE(crossed.acknowledged(1));
  EXPECT_EQ(crossed.lose(), 0u);
}

}  // namespace
