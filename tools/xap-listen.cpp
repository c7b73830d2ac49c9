// xap-listen: prints the xAP messages that reach this endpoint.
//
// A device application like any other: it starts an endpoint (port 3639
// when no hub runs on the host, else a loopback port that its heartbeats
// announce to the hub) and runs the event loop. Its own receive listener
// keeps each datagram's sender and receive time. A message is printed
// when it passes the patterns (several of one kind: any of them; of
// different kinds: each kind), in the chosen format, and flushed at once.
// Standard output holds the messages alone; log lines go to standard
// error.
//
// The first heartbeat goes out before the loop first waits; once it has
// come back (relayed by the hub, or heard directly on port 3639) the tool
// writes its ready line.
//
// Ends: SIGINT and SIGTERM send the stop heartbeat (each one) and end with
// status 0. -C, -W and a failed write of the output send one stop
// heartbeat and end at once (0, 4 and 3), so a reader that went away
// costs one stop heartbeat and no more.
#include "common/cli.h"
#include "common/json.h"
#include "listen-devices.h"
#include "xap/xap.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace xaptools;

constexpr const char *kUsage =
    "Usage: xap-listen [options]\n"
    "Prints every xAP message received; log lines go to standard error.\n"
    "The patterns compare fields of the xap-header block: several of one\n"
    "kind pass a message that matches any of them, different kinds must\n"
    "each pass. '*' stands for one level of an address, '>' for every\n"
    "level up to the subaddress.\n"
    "\n"
    "Patterns (each may be repeated):\n"
    "  -c, --class PATTERN     class, such as 'xapbsc.*'\n"
    "  -s, --source PATTERN    source address, such as 'acme.>'\n"
    "  -t, --target ADDRESS    messages whose target reaches ADDRESS: equal\n"
    "                          to it, or covering it with its own wildcards\n"
    "                          (a target of acme.lamp.* reaches acme.lamp.hall)\n"
    "  -x, --exclude PATTERN   leave out messages of a class matching PATTERN\n"
    "  -n, --no-heartbeats     leave out heartbeats\n"
    "Output:\n"
    "  -F, --format FORMAT     raw (the message text and an empty line; the\n"
    "                          default), line (one line per message) or json\n"
    "                          (one object per line)\n"
    "  -T, --timestamp         put the receive time and the sender before each\n"
    "                          message (raw and line; json always has them)\n"
    "      --devices           a live table of the xAP devices heard, with\n"
    "                          the values of their BSC endpoints, instead of\n"
    "                          the messages; one line per change with -F line\n"
    "                          or where standard output is not a terminal,\n"
    "                          one JSON object per change with -F json\n"
    "  -C, --count N           end after N messages (default: no end)\n"
    "  -W, --timeout SECONDS   end after SECONDS (default: no end); status 4\n"
    "                          when -C was given and fewer arrived\n"
    "      --ready-fd FD       write the ready line on FD (default 2)\n"
    "Endpoint:\n"
    "  -u, --uid UID           UID of 8 characters (default FF2HHH00,\n"
    "                          HHH: from the interface address and machine id)\n"
    "  -a, --address ADDRESS   own source address (default xap.listen.HOSTNAME-MMM,\n"
    "                          MMM: from the machine id)\n"
    "  -f, --ini FILE          UID and instance from an INI file: key uid\n"
    "                          (4 hex digits) of section [xap-listen], key\n"
    "                          instance of section [xap]; the address is\n"
    "                          then xap.listen.INSTANCE.HOSTNAME, or the\n"
    "                          default without an instance\n"
    "  -i, --interface IF      network interface (default eth0)\n"
    "  -d, --debug LEVEL       log level 0-7 (default 3)\n"
    "  -h, --help              this text\n"
    "  -V, --version           the version\n"
    "\n"
    "Exit status: 0 done (a signal, -C reached), 1 could not start, 2 bad\n"
    "arguments, 3 a write of the output failed, 4 -W ran out before -C.\n";

// The default UID is FF2HHH00, HHH the host's digits (hostDigits).
constexpr char kToolCode = '2';

enum class Format { kRaw, kLine, kJson };

struct Options {
  std::vector<std::string> classes, sources, targets, excludes;
  bool noHeartbeats = false;
  Format format = Format::kRaw;
  bool timestamp = false;
  bool devices = false;
  long count = 0;  // 0: no end
  long timeout = 0;
  int readyFd = 2;
  EndpointOptions endpoint;
  int logLevel = -1;
};

enum : int { kDevices = 256, kReadyFd };

std::string pattern(const char *what, const char *text) {
  if (!isVisibleText(text))
    badArguments(std::string("the ") + what + " '" + text +
                 "' must be visible characters without spaces");
  return text;
}

Options parseArguments(int argc, char *argv[]) {
  static const option kOwn[] = {
      {"class", required_argument, nullptr, 'c'},
      {"source", required_argument, nullptr, 's'},
      {"target", required_argument, nullptr, 't'},
      {"exclude", required_argument, nullptr, 'x'},
      {"no-heartbeats", no_argument, nullptr, 'n'},
      {"format", required_argument, nullptr, 'F'},
      {"timestamp", no_argument, nullptr, 'T'},
      {"devices", no_argument, nullptr, kDevices},
      {"count", required_argument, nullptr, 'C'},
      {"timeout", required_argument, nullptr, 'W'},
      {"ready-fd", required_argument, nullptr, kReadyFd},
      {"address", required_argument, nullptr, 'a'},
  };
  static const std::vector<option> kLong = longOptions(kOwn, "ufidhV");
  Options options;
  int c;
  while ((c = getopt_long(argc, argv, "c:s:t:x:nF:TC:W:u:a:f:i:d:hV", kLong.data(),
                          nullptr)) != -1) {
    switch (c) {
      case 'c':
        options.classes.push_back(pattern("class pattern", optarg));
        break;
      case 's':
        options.sources.push_back(pattern("source pattern", optarg));
        break;
      case 't':
        options.targets.push_back(pattern("target address", optarg));
        break;
      case 'x':
        options.excludes.push_back(pattern("exclude pattern", optarg));
        break;
      case 'n':
        options.noHeartbeats = true;
        break;
      case 'F':
        if (std::strcmp(optarg, "raw") == 0)
          options.format = Format::kRaw;
        else if (std::strcmp(optarg, "line") == 0)
          options.format = Format::kLine;
        else if (std::strcmp(optarg, "json") == 0)
          options.format = Format::kJson;
        else
          badArguments(std::string("format '") + optarg +
                       "' is not raw, line or json");
        break;
      case 'T':
        options.timestamp = true;
        break;
      case kDevices:
        options.devices = true;
        break;
      case 'C':
        options.count = parseNumber("count", optarg, 1, 1000000000);
        break;
      case 'W':
        options.timeout = parseNumber("timeout", optarg, 1, 31536000);
        break;
      case kReadyFd:
        options.readyFd =
            static_cast<int>(parseNumber("ready descriptor", optarg, 1, 1023));
        break;
      case 'a':
        options.endpoint.address = pattern("address", optarg);
        break;
      default:  // -u, -f, -i, -d, -h, -V and the faults getopt_long named
        endpointOption(c, optarg, kUsage, &options.endpoint, &options.logLevel);
    }
  }
  if (optind < argc)
    badArguments(std::string("unexpected argument '") + argv[optind] + "'");
  checkIniIdentity(options.endpoint, "-a");
  return options;
}

// ---------------------------------------------------------------------------
// State of the run

Options options;
std::FILE *out = nullptr;
// One list of one filter per pattern, so that any of a kind may pass.
std::vector<XapFilter *> classFilters, sourceFilters, targetFilters,
    excludeFilters;
long printed = 0;
bool ready = false;
std::unique_ptr<DeviceView> devices;

// Sends one stop heartbeat and ends the process with status.
[[noreturn]] void finish(int status) {
  termHandler(SIGTERM);
  std::exit(status);
}

[[noreturn]] void outputFailed() {
  std::fprintf(stderr, "xap-listen: writing the output failed: %s\n",
               std::strerror(errno));
  finish(kSendFailed);
}

XapFilter *oneFilter(const char *key, const std::string &value) {
  XapFilter *list = nullptr;
  if (xapAddFilter(&list, "xap-header", key, value.c_str()) == nullptr)
    std::exit(kCannotStart);  // logged
  return list;
}

bool anyHolds(const std::vector<XapFilter *> &lists) {
  for (XapFilter *list : lists)
    if (xapCompareFilters(list) != 0) return true;
  return false;
}

bool passes() {
  if (options.noHeartbeats && xapGetType() == MSG_TYPE_HEARTBEAT) return false;
  for (const auto *kind : {&classFilters, &sourceFilters, &targetFilters})
    if (!kind->empty() && !anyHolds(*kind)) return false;
  return !anyHolds(excludeFilters);
}

bool isOwnHeartbeat() {
  if (xapGetType() != MSG_TYPE_HEARTBEAT) return false;
  const std::string pid =
      std::string(xapGetIP()) + ":" + std::to_string(getpid());
  return xapIsValue("xap-hbeat", "source", xapGetSource()) != 0 &&
         xapIsValue("xap-hbeat", "uid", xapGetUID()) != 0 &&
         xapIsValue("xap-hbeat", "pid", pid.c_str()) != 0;
}

// The receive time as UTC with milliseconds: 2026-12-24T12:30:09.123Z.
std::string wallTime(const timespec &when) {
  tm utc;
  gmtime_r(&when.tv_sec, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", when.tv_nsec / 1000000);
  return text;
}

std::string senderText(const sockaddr_in &from) {
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(from.sin_port));
}

// The message on one line: each block as NAME{KEY=VALUE;...}, blocks
// separated by a space.
std::string oneLine(const ParsedMessage &msg) {
  std::string text;
  const char *section = nullptr;
  bool firstPair = true;
  for (int i = 0; i < msg.elementCount && i < XAP_MAX_MSG_ELEMENTS; ++i) {
    const MessageElement &element = msg.elements[i];
    if (element.section != section) {
      if (section != nullptr) text += "} ";
      section = element.section;
      text += std::string(section) + "{";
      firstPair = true;
    }
    if (element.key == nullptr) continue;
    if (!firstPair) text += ";";
    text += std::string(element.key) + "=" +
            (element.value != nullptr ? element.value : "");
    firstPair = false;
  }
  if (section != nullptr) text += "}";
  return text;
}

void print(const timespec &when, const sockaddr_in &from) {
  ParsedMessage &msg = gXAP->lastMessage;
  const std::string prefix =
      options.timestamp ? wallTime(when) + " " + senderText(from) : "";
  switch (options.format) {
    case Format::kRaw: {
      // The writer's text is at most about twice the 1499 bytes read.
      static char text[4 * XAP_DATA_LEN];
      if (parsedMsgToRaw(text, sizeof text) <= 0) return;  // nothing parsed
      if (!prefix.empty()) std::fprintf(out, "%s\n", prefix.c_str());
      std::fprintf(out, "%s\n", text);
      break;
    }
    case Format::kLine:
      if (msg.elementCount <= 0) return;
      if (!prefix.empty()) std::fprintf(out, "%s ", prefix.c_str());
      std::fprintf(out, "%s\n", oneLine(msg).c_str());
      break;
    case Format::kJson: {
      if (msg.elementCount <= 0) return;
      nlohmann::ordered_json object = messageToJson(msg);
      char address[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
      object["time"] = wallTime(when);
      object["sender"] = {{"address", address}, {"port", ntohs(from.sin_port)}};
      std::fprintf(out, "%s\n", jsonText(object).c_str());
      break;
    }
  }
  if (std::fflush(out) != 0 || std::ferror(out)) outputFailed();
  ++printed;
}

void onDatagram(int fd, void * /*userData*/) {
  ParsedMessage &msg = gXAP->lastMessage;
  sockaddr_in from;
  std::memset(&from, 0, sizeof from);
  socklen_t fromLength = sizeof from;
  const ssize_t n = recvfrom(fd, msg.raw, XAP_DATA_LEN - 1, 0,
                             reinterpret_cast<sockaddr *>(&from), &fromLength);
  timespec when;
  clock_gettime(CLOCK_REALTIME, &when);
  if (n <= 0) {
    msg.rawLength = 0;
    msg.raw[0] = '\0';
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      xapLogErrno(XAP_LOG_ERR, "recvfrom");
    return;
  }
  msg.rawLength = static_cast<int32_t>(n);
  msg.raw[n] = '\0';
  xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", msg.raw);
  parseMsg();

  if (!ready && isOwnHeartbeat()) {
    ready = true;
    dprintf(options.readyFd, "xap-listen: ready on port %d\n",
            gXAP->listenPort);
  }
  if (!passes()) return;
  if (devices) {
    if (!devices->heard(&msg, monotonicSeconds(), wallTime(when)))
      outputFailed();
    ++printed;
  } else {
    print(when, from);
  }
  if (options.count > 0 && printed >= options.count) finish(kDone);
}

void onTimeout(int /*interval*/, void * /*userData*/) {
  finish(options.count > 0 && printed < options.count ? kTimedOut : kDone);
}

void onSecond(int /*interval*/, void * /*userData*/) {
  timespec when;
  clock_gettime(CLOCK_REALTIME, &when);
  if (!devices->tick(monotonicSeconds(), wallTime(when))) outputFailed();
}

// The runtime's stop handler (termHandler), installed again for the flag
// below. It sends the stop heartbeat, and xapProcess returns once it has logged it,
// whether the signal came during the wait or during a callback.
void installStop() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = termHandler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a write blocked on a full pipe gives up too.
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char *argv[]) {
  setProgramName("xap-listen");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::signal(SIGPIPE, SIG_IGN);
  options = parseArguments(argc, argv);
  if (options.logLevel >= 0) setLoglevel(options.logLevel);
  out = takeStandardOutput();
  if (out == nullptr) {
    std::perror("xap-listen: standard output");
    return kCannotStart;
  }

  for (const std::string &p : options.classes) classFilters.push_back(oneFilter("class", p));
  for (const std::string &p : options.sources) sourceFilters.push_back(oneFilter("source", p));
  for (const std::string &p : options.targets) targetFilters.push_back(oneFilter("target", p));
  for (const std::string &p : options.excludes) excludeFilters.push_back(oneFilter("class", p));

  startEndpoint(options.endpoint, "xap-listen", "xap.listen", kToolCode);
  // Its own listener in place of the runtime's, for the sender's address.
  xapDelSocketListener(xapFindSocketListenerByFD(gXAP->listenSocket));
  if (xapAddSocketListener(gXAP->listenSocket, onDatagram, nullptr) == nullptr)
    return kCannotStart;
  if (options.devices) {
    // A table on a terminal; lines, or JSON objects, where -F asks for
    // them and wherever the output is not a terminal.
    const DeviceView::Form form =
        options.format == Format::kJson ? DeviceView::Form::kJson
        : options.format == Format::kLine || isatty(fileno(out)) == 0
            ? DeviceView::Form::kLine
            : DeviceView::Form::kTable;
    devices = std::make_unique<DeviceView>(out, form);
    xapAddTimeoutAction(onSecond, 1, nullptr);
  }
  if (options.timeout > 0) {
    TimeoutAction *timeout =
        xapAddTimeoutAction(onTimeout, static_cast<int>(options.timeout), nullptr);
    if (timeout == nullptr) return kCannotStart;
    xapTimeoutReset(timeout);
  }
  installStop();

  // The heartbeat is due at once: send it before the first wait.
  timeoutDispatch();
  xapProcess();
  return kDone;
}
