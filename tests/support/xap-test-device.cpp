// xap-test-device: a device application for the tests, with timers the
// real ones do not have.
//
//   xap-test-device -i IF [--beat SECS] [--busy MS]
//
// It starts an endpoint as every device does (source acme.test.device,
// UID FF00E301). --beat adds a second alive heartbeat every SECS seconds,
// so that a test sees the timers run without waiting a minute. --busy
// adds a timer that runs every second and works for MS milliseconds in
// its callback, printing "busy" as it begins, so that a signal can be
// made to meet a callback. It prints "ready" before the loop and
// "returned" after it, and exits 0.
#include "xap/xap.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int busyMs = 0;

// Works, not waits: the signal must find the callback running.
void busy(int /*interval*/, void * /*userData*/) {
  std::printf("busy\n");
  std::fflush(stdout);
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000 +
               (now.tv_nsec - start.tv_nsec) / 1000000 <
           busyMs);
}

}  // namespace

int main(int argc, char *argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const char *interfaceName = "eth0";
  int beat = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-i") == 0)
      interfaceName = argv[i + 1];
    else if (std::strcmp(argv[i], "--beat") == 0)
      beat = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--busy") == 0)
      busyMs = std::atoi(argv[i + 1]);
  }
  xapInit("acme.test.device", "FF00E301", interfaceName);
  if (gXAP == nullptr) return 1;
  if (beat > 0) xapAddTimeoutAction(heartbeatHandler, beat, nullptr);
  if (busyMs > 0) xapAddTimeoutAction(busy, 1, nullptr);
  std::printf("ready\n");
  xapProcess();
  std::printf("returned\n");
  return 0;
}
