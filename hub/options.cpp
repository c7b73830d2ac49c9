// The hub's command-line reader.
#include "options.h"

#include "xap/xap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

extern "C" {
HubOptions hubOptions = {};
}

namespace {

// Long options without a short letter return these.
enum : int {
  kState = 256,
  kReceiveBuffer,
  kInterfaceOnly,
  kVersion,
};

const option kLongOptions[] = {
    {"interface", required_argument, nullptr, 'i'},
    {"debug", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"wait", no_argument, nullptr, 'w'},
    {"state", required_argument, nullptr, kState},
    {"receive-buffer", required_argument, nullptr, kReceiveBuffer},
    {"interface-only", no_argument, nullptr, kInterfaceOnly},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

void usage(const char *program, const char *interfaceName) {
  std::printf("%s: [options]\n", program);
  std::printf("  -i, --interface IF     Default %s\n", interfaceName);
  std::puts("  -d, --debug            0-7");
  std::puts("  -h, --help");
  std::puts("  -w, --wait             Wait for the interface's IPv4 address");
  std::puts("      --state FILE       Keep the registry in FILE across restarts");
  std::puts("      --receive-buffer BYTES  Receive buffer of port 3639");
  std::puts("      --interface-only   Relay only what arrives on IF");
  std::puts("      --version");
}

}  // namespace

extern "C" void hubCommandLine(int argc, char *argv[], char **interfaceName) {
  for (;;) {
    int optionIndex = 0;
    const int c =
        getopt_long(argc, argv, "i:d:hw", kLongOptions, &optionIndex);
    if (c == -1) return;
    switch (c) {
      case 'i': {
        // The copy lives as long as the process; only a copy this reader
        // made for an earlier -i is released when a later one replaces it.
        static char *ownCopy = nullptr;
        char *copy = strdup(optarg);
        if (copy == nullptr) {
          xapLog(XAP_LOG_CRT, "Out of memory");
          std::exit(1);
        }
        if (*interfaceName == ownCopy) std::free(ownCopy);
        *interfaceName = ownCopy = copy;
        break;
      }
      case 'd':
        setLoglevel(std::atoi(optarg));
        break;
      case 'h':
        usage(argv[0], *interfaceName);
        std::exit(1);
      case 'w':
        hubOptions.waitForAddress = 1;
        break;
      case kState:
        hubOptions.statePath = optarg;
        break;
      case kReceiveBuffer:
        hubOptions.receiveBuffer = std::atoi(optarg);
        break;
      case kInterfaceOnly:
        hubOptions.interfaceOnly = 1;
        break;
      case kVersion:
        break;
      default:
        // getopt_long has reported it on stderr; reading goes on.
        break;
    }
  }
}
