// Shared by the message tests: an endpoint context without sockets, and
// parsing of literal texts.
#ifndef TESTS_XAP_MESSAGE_FIXTURE_H
#define TESTS_XAP_MESSAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log_capture.h"
#include "xap/xap.h"

// Copies text (at most 1499 bytes) into msg and parses it; returns the
// element count.
inline int parseText(ParsedMessage &msg, const std::string &text) {
  const size_t n = text.size() < XAP_DATA_LEN ? text.size() : XAP_DATA_LEN - 1;
  memcpy(msg.raw, text.data(), n);
  msg.raw[n] = '\0';
  msg.rawLength = static_cast<int32_t>(n);
  return parseMsgF(&msg);
}

// A zero-filled endpoint context in gXAP with a UID and source address;
// filter actions left behind are removed, the log threshold restored.
class EndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    gXAP = static_cast<XapEndpoint *>(calloc(1, sizeof(XapEndpoint)));
    ASSERT_NE(gXAP, nullptr);
    gXAP->uidText = strdup("FF123400");
    gXAP->sourceAddr = strdup("acme.unit.test");
  }
  void TearDown() override {
    while (gXAP->filterActions != nullptr) {
      xapDelFilterAction(gXAP->filterActions);
    }
    free(gXAP->uidText);
    free(gXAP->sourceAddr);
    free(gXAP);
    gXAP = nullptr;
    setLoglevel(XAP_LOG_ERR);
  }
  // Parses text into the context's lastMessage.
  int receive(const std::string &text) {
    return parseText(gXAP->lastMessage, text);
  }
};

using xaptest::captureLog;

#endif  // TESTS_XAP_MESSAGE_FIXTURE_H
