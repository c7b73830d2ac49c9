// xap-listen: prints the xAP messages that reach this endpoint.
//
// A device application like any other: it starts an endpoint (port 3639
// when no hub runs on the host, else a loopback port that its heartbeats
// announce to the hub), registers one filter action made from the -c, -s
// and -t options, and runs the event loop. Each message that the filters
// let through is printed in its xAP text form, followed by an empty line,
// and flushed at once. SIGINT and SIGTERM send the stop heartbeat and end
// the program with status 0.
//
// Exit status: 0 after SIGINT or SIGTERM, 1 when the endpoint could not
// start, 2 for bad arguments.
#include "xap/xap.h"

#include <net/if.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <utility>

namespace {

constexpr const char *kUsage =
    "Usage: xap-listen [options]\n"
    "Prints every xAP message received, each followed by an empty line.\n"
    "The patterns compare fields of the xap-header block; a message must\n"
    "pass every pattern given. '*' stands for one level of an address, '>'\n"
    "for every level up to the subaddress.\n"
    "\n"
    "Patterns:\n"
    "  -c, --class PATTERN     class, such as 'xapbsc.*'\n"
    "  -s, --source PATTERN    source address, such as 'acme.>'\n"
    "  -t, --target ADDRESS    messages whose target reaches ADDRESS: equal\n"
    "                          to it, or covering it with its own wildcards\n"
    "                          (a target of acme.lamp.* reaches acme.lamp.hall)\n"
    "Endpoint:\n"
    "  -u, --uid UID           UID of 8 characters (default FF00E200)\n"
    "  -a, --address ADDRESS   own source address (default xap.listen.HOSTNAME)\n"
    "  -f, --ini FILE          UID and instance from an INI file: key uid\n"
    "                          (4 hex digits) of section [xap-listen], key\n"
    "                          instance of section [xap]; the address is\n"
    "                          then xap.listen.[INSTANCE.]HOSTNAME\n"
    "  -i, --interface IF      network interface (default eth0)\n"
    "  -d, --debug LEVEL       log level 0-7 (default 3); log lines share\n"
    "                          standard output with the messages\n"
    "  -h, --help              this text\n";

constexpr const char *kDefaultUid = "FF00E200";
constexpr const char *kIniDefaultDigits = "00E2";

struct Options {
  std::string msgClass;
  std::string source;
  std::string target;
  std::string uid;
  std::string address;
  std::string iniFile;
  std::string interfaceName = "eth0";
  int logLevel = -1;
};

[[noreturn]] void badArguments(const std::string &why) {
  std::fprintf(stderr, "xap-listen: %s\nTry 'xap-listen --help'.\n",
               why.c_str());
  std::exit(2);
}

bool isVisibleText(const char *text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (static_cast<unsigned char>(*text) <= ' ' || *text == 0x7F) return false;
  return true;
}

std::string pattern(const char *what, const char *text) {
  if (!isVisibleText(text))
    badArguments(std::string("the ") + what + " '" + text +
                 "' must be visible characters without spaces");
  return text;
}

Options parseArguments(int argc, char *argv[]) {
  static const option kLong[] = {
      {"class", required_argument, nullptr, 'c'},
      {"source", required_argument, nullptr, 's'},
      {"target", required_argument, nullptr, 't'},
      {"uid", required_argument, nullptr, 'u'},
      {"address", required_argument, nullptr, 'a'},
      {"ini", required_argument, nullptr, 'f'},
      {"interface", required_argument, nullptr, 'i'},
      {"debug", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  int c;
  while ((c = getopt_long(argc, argv, "c:s:t:u:a:f:i:d:h", kLong, nullptr)) !=
         -1) {
    switch (c) {
      case 'c':
        options.msgClass = pattern("class pattern", optarg);
        break;
      case 's':
        options.source = pattern("source pattern", optarg);
        break;
      case 't':
        options.target = pattern("target address", optarg);
        break;
      case 'u':
        if (std::strlen(optarg) != 8 || !isVisibleText(optarg))
          badArguments(std::string("the UID '") + optarg +
                       "' must be 8 visible characters, such as FF123400");
        options.uid = optarg;
        break;
      case 'a':
        options.address = pattern("address", optarg);
        break;
      case 'f':
        if (*optarg == '\0') badArguments("empty INI file name");
        options.iniFile = optarg;
        break;
      case 'i':
        if (*optarg == '\0' || std::strlen(optarg) >= IFNAMSIZ)
          badArguments(std::string("bad interface name '") + optarg + "'");
        options.interfaceName = optarg;
        break;
      case 'd': {
        char *end = nullptr;
        const long level = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || level < 0 || level > XAP_LOG_DBG)
          badArguments(std::string("log level '") + optarg + "' is not 0 to 7");
        options.logLevel = static_cast<int>(level);
        break;
      }
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      default:  // getopt_long has named the problem on stderr
        std::fputs("Try 'xap-listen --help'.\n", stderr);
        std::exit(2);
    }
  }
  if (optind < argc)
    badArguments(std::string("unexpected argument '") + argv[optind] + "'");
  if (!options.iniFile.empty() &&
      (!options.uid.empty() || !options.address.empty()))
    badArguments("-f takes the identity from the file; drop -u and -a");
  return options;
}

void printMessage(void * /*userData*/) {
  // The writer's text is at most about twice the 1499 bytes read.
  static char text[4 * XAP_DATA_LEN];
  const int length = parsedMsgToRaw(text, sizeof text);
  if (length <= 0) return;  // nothing in it that parses
  std::fputs(text, stdout);
  std::fputs("\n", stdout);
  // A reader that went away ends the program as a signal would.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) std::raise(SIGTERM);
}

// termHandler sends the stop heartbeat; the flag covers a signal that
// lands while the loop is busy in a callback instead of waiting, which
// xapProcess does not return for.
volatile sig_atomic_t stopRequested = 0;

void onStop(int signum) {
  termHandler(signum);
  stopRequested = 1;
}

void watchStop(int /*interval*/, void * /*userData*/) {
  static bool seen = false;
  if (stopRequested == 0) return;
  // One pass later, so that the loop has logged the stop heartbeat.
  if (seen) std::exit(0);
  seen = true;
}

void installStop() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a write blocked on a full pipe gives up too.
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

std::string hostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "host";
  name[std::strcspn(name, ".")] = '\0';
  return name;
}

}  // namespace

int main(int argc, char *argv[]) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  const Options options = parseArguments(argc, argv);
  if (options.logLevel >= 0) setLoglevel(options.logLevel);

  const std::string host = hostName();
  if (!options.iniFile.empty()) {
    xapInitFromINI("xap-listen", "xap.listen", host.c_str(), kIniDefaultDigits,
                   options.interfaceName.c_str(), options.iniFile.c_str());
  } else {
    const std::string address =
        options.address.empty() ? "xap.listen." + host : options.address;
    xapInit(address.c_str(),
            options.uid.empty() ? kDefaultUid : options.uid.c_str(),
            options.interfaceName.c_str());
    if (gXAP == nullptr) {
      std::fputs("xap-listen: out of memory\n", stderr);
      return 1;
    }
  }

  XapFilter *filters = nullptr;
  const std::pair<const char *, const std::string *> fields[] = {
      {"class", &options.msgClass},
      {"source", &options.source},
      {"target", &options.target},
  };
  for (const auto &[key, value] : fields) {
    if (value->empty()) continue;
    if (xapAddFilter(&filters, "xap-header", key, value->c_str()) == nullptr) {
      xapFreeFilterList(filters);  // logged
      return 1;
    }
  }
  if (xapAddFilterAction(printMessage, filters, nullptr) == nullptr) {
    xapFreeFilterList(filters);
    return 1;
  }
  installStop();
  xapAddTimeoutAction(watchStop, 1, nullptr);

  xapProcess();
  return 0;
}
