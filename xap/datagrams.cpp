// The datagrams of one wake-up: the drain's read and the batch send.
#include "xap/datagrams.h"

#include <cerrno>

namespace xap {

int Drain::read(int fd) noexcept {
  for (unsigned k = 0; k < used; ++k) {
    payloads[k] = {raw[k], XAP_DATA_LEN - 1};
    headers[k] = mmsghdr{};
    msghdr &h = headers[k].msg_hdr;
    h.msg_name = &senders[k];
    h.msg_namelen = sizeof senders[k];
    h.msg_iov = &payloads[k];
    h.msg_iovlen = 1;
    h.msg_control = control[k];
    h.msg_controllen = sizeof control[k];
  }
  const int got = recvmmsg(fd, headers, kDrainLimit, MSG_DONTWAIT, nullptr);
  used = got > 0 ? static_cast<unsigned>(got) : 0;
  return got;
}

unsigned sendEach(int fd, mmsghdr *messages, unsigned count) noexcept {
  unsigned failed = 0;
  int lastError = 0;
  for (unsigned done = 0, retried = count; done < count;) {
    const int sent = sendmmsg(fd, messages + done, count - done, 0);
    if (sent > 0) {
      done += static_cast<unsigned>(sent);
      continue;
    }
    if (errno == ECONNREFUSED && retried != done) {
      retried = done;
      continue;
    }
    lastError = errno;
    ++failed;
    ++done;
  }
  if (failed > 0) errno = lastError;
  return failed;
}

}  // namespace xap
