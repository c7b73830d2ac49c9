// An interface's subnet broadcast address from its address and netmask.
#include "xap/netif.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

namespace {

std::string broadcast(const char *address, const char *netmask) {
  in_addr result{xap::broadcastOf(inet_addr(address), inet_addr(netmask))};
  // inet_ntoa returns a static buffer, so the text is copied before another call overwrites it.
  return inet_ntoa(result);
}

TEST(InterfaceBroadcast, AddressWithEveryHostBitSet) {
  const struct {
    const char *address, *netmask, *broadcast;
  } rows[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.255"},
      {"10.9.0.1", "255.255.0.0", "10.9.255.255"},
      {"172.16.5.4", "255.255.240.0", "172.16.15.255"},
      {"10.0.0.0", "255.255.255.254", "10.0.0.1"},  // /31: the peer
      {"10.0.0.7", "255.255.255.255", "10.0.0.7"},  // /32: itself
      {"10.1.2.3", "0.0.0.0", "255.255.255.255"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(broadcast(row.address, row.netmask), row.broadcast)
        << row.address << "/" << row.netmask;
}

}  // namespace
