// Receive: the listener start-up adds for the endpoint's socket, which
// reads each datagram into the context and hands it to the filters.
#include "xap/xap.h"

#include <sys/socket.h>

extern "C" int readXapData(void) {
  ParsedMessage &msg = gXAP->lastMessage;
  msg.rawLength = static_cast<int32_t>(
      recv(gXAP->listenSocket, msg.raw, XAP_DATA_LEN - 1, 0));
  if (msg.rawLength > 0) {
    msg.raw[msg.rawLength] = '\0';
    xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", msg.raw);
  } else {
    xapLogErrno(XAP_LOG_ERR, "recvfrom");
  }
  return msg.rawLength;
}

extern "C" void handleXapPacket(int /*fd*/, void * /*userData*/) {
  if (readXapData() > 0 && gXAP->filterActions != nullptr) {
    parseMsg();
    filterDispatch();
  }
}
