// Transmit: every message leaves as one broadcast datagram on port 3639;
// short messages are completed with the standard header first.
#include "xap/xap.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "xap/complete.h"
#include "xap/text.h"

extern "C" int xapSend(const char *msg) {
  xapLog(XAP_LOG_INF, "send\n%s", msg);
  const auto send = [msg] {
    return sendto(gXAP->broadcastSocket, msg, strlen(msg), 0,
                  reinterpret_cast<const sockaddr *>(&gXAP->broadcastAddr),
                  sizeof gXAP->broadcastAddr);
  };
  ssize_t sent = send();
  // On a socket that asks for unreachable reports (the hub's), a report
  // fails the next send once, whatever its destination: this message has
  // not gone, so it goes again.
  if (sent < 0 && errno == ECONNREFUSED) sent = send();
  if (sent < 0) {
    xapLogErrno(XAP_LOG_ERR, "Tx xAP packet");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Completing a short message with the standard header

void xap::putFullHeader(BoundedText *text, const char *uid,
                        const char *msgClass, const char *source,
                        const char *target) noexcept {
  text->append("xap-header\n{\nv=12\nhop=1\nuid=%s\nclass=%s\nsource=%s\n", uid,
               msgClass, source);
  if (target != nullptr) text->append("target=%s\n", target);
  text->put("}\n");
}

size_t xap::fullHeaderLength(const char *uid, const char *msgClass,
                             const char *source, const char *target) noexcept {
  BoundedText text(nullptr, 0);
  putFullHeader(&text, uid, msgClass, source, target);
  return text.length();
}

extern "C" char *fillShortXap(const char *shortMsg) {
  // Stack only: the short message, its body and the result; the heap copy
  // at the end is the one allocation.
  ParsedMessage msg;
  const size_t length =
      strlcpy(msg.raw, shortMsg != nullptr ? shortMsg : "", XAP_DATA_LEN);
  msg.rawLength = length > INT32_MAX ? INT32_MAX : static_cast<int32_t>(length);
  parseMsgF(&msg);

  const char *target = xapGetValueF(&msg, "xap-header", "target");
  const char *msgClass = xapGetValueF(&msg, "xap-header", "class");
  if (msgClass == nullptr) {
    xapLog(XAP_LOG_ERR, "Missing mandatory class element");
    return nullptr;
  }

  char body[XAP_DATA_LEN];
  parsedMsgToRawWithoutSectionF(&msg, body, sizeof body, "xap-header");

  char full[XAP_DATA_LEN];
  xap::BoundedText text(full, sizeof full);
  xap::putFullHeader(&text, xapGetUID(), msgClass, xapGetSource(), target);
  text.put(body);
  return strdup(full);
}
