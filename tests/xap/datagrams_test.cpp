// The datagrams of one wake-up: the batch send that skips and counts what
// fails, and a program's callback for the datagrams the endpoint
// receives, on real sockets on loopback.
#include "xap/datagrams.h"
#include "xap/xap.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A UDP socket bound to a free port of 127.0.0.1; its address in *address.
int boundSocket(sockaddr_in *address) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(address), sizeof *address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(address), &length) != 0)
    return -1;
  return fd;
}

// Every datagram waiting at fd.
std::vector<std::string> waiting(int fd) {
  std::vector<std::string> got;
  char buffer[2048];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
    got.emplace_back(buffer, static_cast<size_t>(n));
  return got;
}

TEST(SendEach, SkipsAndCountsEachMessageThatFailsAndSendsTheRest) {
  sockaddr_in to;
  const int receiver = boundSocket(&to);
  ASSERT_GE(receiver, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in6 wrongFamily{};
  wrongFamily.sin6_family = AF_INET6;
  const std::string tooLong(70000, 'x');  // beyond any UDP datagram
  struct Row {
    std::string bytes;
    void *name;
    socklen_t nameLength;
  } rows[] = {
      {"one", &to, sizeof to},   {tooLong, &to, sizeof to},
      {"two", &to, sizeof to},   {"three", &wrongFamily, sizeof wrongFamily},
      {"three", &to, sizeof to},  // the same bytes again: a message of its own
  };
  mmsghdr messages[5] = {};
  iovec parts[5];
  for (int i = 0; i < 5; ++i) {
    parts[i] = {rows[i].bytes.data(), rows[i].bytes.size()};
    messages[i].msg_hdr.msg_name = rows[i].name;
    messages[i].msg_hdr.msg_namelen = rows[i].nameLength;
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  errno = 0;
  EXPECT_EQ(xap::sendEach(sender, messages, 5), 2u);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(waiting(receiver), (std::vector<std::string>{"one", "two", "three"}));

  // All sent: 0, errno as it was.
  errno = 0;
  EXPECT_EQ(xap::sendEach(sender, messages, 1), 0u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(waiting(receiver), (std::vector<std::string>{"one"}));
  close(sender);
  close(receiver);
}

// What the program's callbacks and the filter actions saw, in order.
std::vector<std::string> seen;

int takeAllButDrop(const char *bytes, int length, void *) {
  const std::string datagram(bytes, static_cast<size_t>(length));
  EXPECT_EQ(bytes[length], '\0');
  seen.push_back("tap " + datagram);
  if (datagram == "stop") xapSetDatagramCallback(nullptr, nullptr, nullptr);
  return datagram != "drop";
}
void batch(int begin, void *) { seen.push_back(begin ? "begin" : "end"); }
void dispatched(void *) {
  seen.push_back("filter " +
                 std::string(gXAP->lastMessage.raw, gXAP->lastMessage.rawLength));
}

class DatagramCallback : public ::testing::Test {
 protected:
  void SetUp() override {
    gXAP = static_cast<XapEndpoint *>(std::calloc(1, sizeof(XapEndpoint)));
    gXAP->listenSocket = boundSocket(&address_);
    ASSERT_GE(gXAP->listenSocket, 0);
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(xapAddFilterAction(dispatched, nullptr, nullptr), nullptr);
    seen.clear();
  }
  void TearDown() override {
    xapSetDatagramCallback(nullptr, nullptr, nullptr);
    xapDelFilterActionForUserData(nullptr);
    close(gXAP->listenSocket);
    close(sender_);
    std::free(gXAP);
    gXAP = nullptr;
  }
  void send(const std::string &datagram) {
    ASSERT_EQ(sendto(sender_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr *>(&address_), sizeof address_),
              static_cast<ssize_t>(datagram.size()));
  }
  sockaddr_in address_;
  int sender_ = -1;
};

TEST_F(DatagramCallback, EachDatagramOfAWakeUpOfferedBeforeTheFiltersInOrder) {
  ASSERT_EQ(xapSetDatagramCallback(takeAllButDrop, batch, nullptr), 0);
  for (const char *d : {"a", "drop", "a"}) send(d);
  handleXapPacket(gXAP->listenSocket, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"begin", "tap a", "filter a", "tap drop",
                                            "tap a", "filter a", "end"}));

  // One alone: no batch around it. Nothing waiting: nothing at all.
  seen.clear();
  send("b");
  handleXapPacket(gXAP->listenSocket, nullptr);
  handleXapPacket(gXAP->listenSocket, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"tap b", "filter b"}));

  // Given back from inside the callback: the rest of the batch goes to
  // the filters alone, and the batch's end still reaches its beginning's
  // callback; then the runtime reads one datagram a wake-up, as before.
  seen.clear();
  for (const char *d : {"stop", "c", "d"}) send(d);
  handleXapPacket(gXAP->listenSocket, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"begin", "tap stop", "filter stop",
                                            "filter c", "filter d", "end"}));
  seen.clear();
  for (const char *d : {"e", "f"}) send(d);
  handleXapPacket(gXAP->listenSocket, nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"filter e"}));
}

}  // namespace
