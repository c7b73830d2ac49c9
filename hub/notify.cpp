// Service manager notifications: the build without libsystemd.
#include "notify.h"

extern "C" void hubNotify(const char * /*state*/) {}
extern "C" void hubWatchdogPing(void) {}
extern "C" int hubActivatedSocket(void) { return -1; }
