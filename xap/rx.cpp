// Receive: the listener start-up adds for the endpoint's socket, which
// reads each datagram into the context and hands it to the filters; and,
// for a program that looks at the datagrams first, the reads of every
// datagram waiting.
#include "xap/datagrams.h"
#include "xap/xap.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The program's datagram callbacks, and the drain they are read into:
// made with the first callback, kept for the life of the process.
struct Tap {
  xapDatagramCallback onDatagram = nullptr;
  xapDatagramBatchCallback onBatch = nullptr;
  void *userData = nullptr;
  xap::Drain *drain = nullptr;
} tap;

unsigned long received = 0;  // datagrams read

// Parses lastMessage and hands it to the filter actions, if there are any.
void dispatchLastMessage() {
  if (gXAP->filterActions == nullptr) return;
  parseMsg();
  filterDispatch();
}

// Every datagram waiting (at most a drain), each offered to the program's
// callback and, when it says so, taken as the runtime takes any.
void drainToCallback() {
  xap::Drain &drain = *tap.drain;
  const int got = drain.read(gXAP->listenSocket);
  if (got <= 0) {
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      xapLogErrno(XAP_LOG_ERR, "recvfrom");
    return;
  }
  // The batch's callbacks as they were at its start, so that its end
  // reaches the one that saw it begin.
  const xapDatagramBatchCallback onBatch = got > 1 ? tap.onBatch : nullptr;
  void *const batchData = tap.userData;
  if (onBatch != nullptr) onBatch(1, batchData);
  ParsedMessage &msg = gXAP->lastMessage;
  for (int k = 0; k < got; ++k) {
    ++received;
    const unsigned length = drain.headers[k].msg_len;
    char *bytes = drain.raw[k];
    bytes[length] = '\0';
    xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", bytes);
    if (tap.onDatagram != nullptr &&
        tap.onDatagram(bytes, static_cast<int>(length), tap.userData) == 0)
      continue;
    std::memcpy(msg.raw, bytes, length + 1);
    msg.rawLength = static_cast<int32_t>(length);
    if (length > 0) dispatchLastMessage();
  }
  if (onBatch != nullptr) onBatch(0, batchData);
}

}  // namespace

extern "C" int readXapData(void) {
  ParsedMessage &msg = gXAP->lastMessage;
  msg.rawLength = static_cast<int32_t>(
      recv(gXAP->listenSocket, msg.raw, XAP_DATA_LEN - 1, 0));
  if (msg.rawLength > 0) {
    ++received;
    msg.raw[msg.rawLength] = '\0';
    xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", msg.raw);
  } else {
    xapLogErrno(XAP_LOG_ERR, "recvfrom");
  }
  return msg.rawLength;
}

extern "C" void handleXapPacket(int /*fd*/, void * /*userData*/) {
  if (tap.onDatagram != nullptr) {
    drainToCallback();
    return;
  }
  if (readXapData() > 0) dispatchLastMessage();
}

unsigned long xap::datagramsReceived() noexcept { return received; }

extern "C" int xapSetDatagramCallback(xapDatagramCallback onDatagram,
                                      xapDatagramBatchCallback onBatch,
                                      void *userData) {
  if (onDatagram != nullptr && tap.drain == nullptr) {
    void *memory = std::malloc(sizeof(xap::Drain));
    if (memory == nullptr) {
      xapLog(XAP_LOG_ERR, "Out of memory");
      return -1;
    }
    tap.drain = new (memory) xap::Drain;
  }
  tap.onDatagram = onDatagram;
  tap.onBatch = onDatagram != nullptr ? onBatch : nullptr;
  tap.userData = onDatagram != nullptr ? userData : nullptr;
  return 0;
}
