// The hub's command-line reader.
#include "options.h"

#include "hub.h"


#include "xap/options.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

extern "C" {
char *interfaceName = const_cast<char *>("eth0");
}

namespace {

// Long options without a short letter return these.
enum : int {
  kState = 256,
  kReceiveBuffer,
  kInterfaceOnly,
};

const option kLongOptions[] = {
    {"interface", required_argument, nullptr, 'i'},
    {"debug", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"wait", no_argument, nullptr, 'w'},
    {"state", required_argument, nullptr, kState},
    {"receive-buffer", required_argument, nullptr, kReceiveBuffer},
    {"interface-only", no_argument, nullptr, kInterfaceOnly},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The hub's own lines, after the usage text every application prints.
void hubUsage() {
  std::puts("  -w, --wait             Wait for the interface's IPv4 address");
  std::puts("      --state FILE       Keep the registry in FILE across restarts");
  std::puts("      --receive-buffer BYTES  Receive buffer of port 3639");
  std::puts("      --interface-only   Relay only what arrives on IF");
}

}  // namespace

extern "C" void hubCommandLine(int argc, char *argv[], char **interfaceName,
                               HubOptions *options) {
  for (;;) {
    int optionIndex = 0;
    const int c =
        getopt_long(argc, argv, "i:d:hVw", kLongOptions, &optionIndex);
    if (c == -1) return;
    switch (c) {
      case 'w':
        options->waitForAddress = 1;
        break;
      case kState:
        options->statePath = optarg;
        break;
      case kReceiveBuffer: {
        // Reported as getopt_long reports an option it does not know: on
        // stderr, and reading goes on.
        int bytes = 0;
        if (xap::parseWhole(optarg, &bytes) && bytes >= 0)
          options->receiveBuffer = bytes;
        else
          std::fprintf(stderr, "%s: invalid receive buffer '%s', ignored\n",
                       argv[0], optarg);
        break;
      }
      case kInterfaceOnly:
        options->interfaceOnly = 1;
        break;
      default:
        // Anything else getopt_long has reported on stderr; reading goes on.
        xap::commonOption(c, optarg, argv[0], interfaceName, hubUsage);
        break;
    }
  }
}
