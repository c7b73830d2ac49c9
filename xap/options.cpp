// The command line every xAP application reads: -i, -d, -h and -V.
#include "xap/xap.h"

#include "xap/memory.h"
#include "xap/options.h"
#include "xap/text.h"
#include "xap/version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

const option long_options[] = {
    {"interface", required_argument, nullptr, 'i'},
    {"debug", required_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

bool xap::commonOption(int c, const char *argument, const char *program,
                       char **interfaceName, void (*extraUsage)()) {
  switch (c) {
    case 'i': {
      // The copy lives as long as the process; only a copy made here for
      // an earlier -i is released when a later one replaces it.
      static char *ownCopy = nullptr;
      char *copy = copyText(argument);
      if (*interfaceName == ownCopy) std::free(ownCopy);
      *interfaceName = ownCopy = copy;
      return true;
    }
    case 'd':
      setLoglevel(static_cast<int>(xap::leadingNumber(argument)));
      return true;
    case 'h':
      std::printf("%s: [options]\n", program);
      std::printf("  -i, --interface IF     Default %s\n", *interfaceName);
      std::puts("  -d, --debug            0-7");
      std::puts("  -h, --help");
      std::puts("  -V, --version");
      if (extraUsage != nullptr) extraUsage();
      std::exit(1);
    case 'V': {
      // The program's name as a user would type it, without its folder.
      const char *slash = std::strrchr(program, '/');
      std::printf("%s %s\n", slash != nullptr ? slash + 1 : program,
                  XAP_VERSION);
      std::exit(0);
    }
    default:
      return false;
  }
}

extern "C" void simpleCommandLine(int argc, char *argv[],
                                  char **interfaceName) {
  for (;;) {
    int option_index = 0;
    const int c =
        getopt_long(argc, argv, "i:d:hV", long_options, &option_index);
    if (c == -1) return;
    // Anything else getopt_long has reported on stderr; reading goes on.
    xap::commonOption(c, optarg, argv[0], interfaceName, nullptr);
  }
}
