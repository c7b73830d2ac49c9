// xap-send: sends one xAP message and exits.
//
// The message is a short message (class, optional target, blocks) that
// fillShortXap completes with the endpoint's standard header. It comes
// from the command line or, with "-", from standard input. The tool starts
// an endpoint of its own, so it works with or without a hub on the host;
// it is a one-shot sender and announces itself to nobody: it runs no event
// loop, sends no heartbeat, and leaves SIGINT and SIGTERM at their default
// actions, so no stop heartbeat either.
//
// Exit status: 0 when the message was handed to the network, 1 when the
// endpoint could not start, 2 for bad arguments or an unusable message.
#include "xap/ini.h"
#include "xap/xap.h"

#include <net/if.h>
#include <strings.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char *kUsage =
    "Usage: xap-send [options] -c CLASS [-t TARGET] [-b BLOCK [KEY=VALUE]...]...\n"
    "       xap-send [options] -\n"
    "Sends one xAP message with the standard header (v, hop, uid, class,\n"
    "source, target) and exits. With -, a short message is read from\n"
    "standard input instead: an xap-header block with class (and target)\n"
    "followed by the blocks to send.\n"
    "\n"
    "Message:\n"
    "  -c, --class CLASS       class of the message (required)\n"
    "  -t, --target TARGET     target address\n"
    "  -b, --block NAME        starts a block; the KEY=VALUE arguments that\n"
    "                          follow belong to it (-b may be repeated)\n"
    "  -, --stdin              read a short message from standard input\n"
    "Endpoint:\n"
    "  -u, --uid UID           UID of 8 characters (default FF00E100)\n"
    "  -s, --source ADDRESS    source address (default xap.send.HOSTNAME)\n"
    "  -f, --ini FILE          UID and instance from an INI file: key uid\n"
    "                          (4 hex digits) of section [xap-send], key\n"
    "                          instance of section [xap]; the source is\n"
    "                          then xap.send.[INSTANCE.]HOSTNAME\n"
    "  -i, --interface IF      network interface (default eth0)\n"
    "  -d, --debug LEVEL       log level 0-7 (default 3)\n"
    "  -h, --help              this text\n"
    "\n"
    "Example:\n"
    "  xap-send -c xapbsc.cmd -t 'acme.lamp.*' -b output.state.1 state=on level=50%\n";

constexpr const char *kDefaultUid = "FF00E100";
constexpr const char *kIniDefaultDigits = "00E1";

struct Block {
  std::string name;
  std::vector<std::string> pairs;  // "key=value"
};

struct Options {
  std::string msgClass;
  std::string target;
  std::vector<Block> blocks;
  bool fromStdin = false;
  std::string uid;
  std::string source;
  std::string iniFile;
  std::string interfaceName = "eth0";
  int logLevel = -1;
};

[[noreturn]] void badArguments(const std::string &why) {
  std::fprintf(stderr, "xap-send: %s\nTry 'xap-send --help'.\n", why.c_str());
  std::exit(2);
}

// The parser takes a key, a value or a block name from its first visible
// byte up to a control character (a key also up to "="), so these rules
// keep what is sent equal to what was given.
bool hasControl(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

bool startsVisible(std::string_view text) {
  return !text.empty() && text[0] > ' ' && text[0] < 0x7F;
}

void checkValue(std::string_view what, std::string_view value) {
  if (!startsVisible(value) || hasControl(value))
    badArguments(std::string(what) + " '" + std::string(value) +
                 "' must start with a visible character and hold no "
                 "control characters");
}

void checkBlockName(std::string_view name) {
  if (!startsVisible(name) || hasControl(name) ||
      name.find_first_of("{}") != std::string_view::npos)
    badArguments("bad block name '" + std::string(name) + "'");
  if (name.size() == 10 && strncasecmp(name.data(), "xap-header", 10) == 0)
    badArguments("the header is made from -c and -t, not from -b xap-header");
}

void checkPair(std::string_view pair) {
  const size_t equals = pair.find('=');
  if (equals == std::string_view::npos)
    badArguments("KEY=VALUE expected, got '" + std::string(pair) + "'");
  const std::string_view key = pair.substr(0, equals);
  if (!startsVisible(key) || key[0] == '}' || hasControl(key))
    badArguments("bad key in '" + std::string(pair) + "'");
  checkValue("the value of " + std::string(key), pair.substr(equals + 1));
}

int parseLevel(const char *text) {
  char *end = nullptr;
  const long level = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || level < 0 || level > XAP_LOG_DBG)
    badArguments(std::string("log level '") + text + "' is not 0 to 7");
  return static_cast<int>(level);
}

void addPair(Options *options, const char *pair) {
  if (options->blocks.empty())
    badArguments(std::string("'") + pair + "' comes before any -b BLOCK");
  checkPair(pair);
  options->blocks.back().pairs.emplace_back(pair);
}

Options parseArguments(int argc, char *argv[]) {
  static const option kLong[] = {
      {"class", required_argument, nullptr, 'c'},
      {"target", required_argument, nullptr, 't'},
      {"block", required_argument, nullptr, 'b'},
      {"stdin", no_argument, nullptr, 'S'},
      {"uid", required_argument, nullptr, 'u'},
      {"source", required_argument, nullptr, 's'},
      {"ini", required_argument, nullptr, 'f'},
      {"interface", required_argument, nullptr, 'i'},
      {"debug", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  // The leading "-" returns the other arguments in their place (as 1), so
  // that each KEY=VALUE lands in the block opened before it.
  int c;
  while ((c = getopt_long(argc, argv, "-c:t:b:u:s:f:i:d:h", kLong,
                          nullptr)) != -1) {
    switch (c) {
      case 1:
        if (std::strcmp(optarg, "-") == 0)
          options.fromStdin = true;
        else
          addPair(&options, optarg);
        break;
      case 'c':
        checkValue("the class", optarg);
        options.msgClass = optarg;
        break;
      case 't':
        checkValue("the target", optarg);
        options.target = optarg;
        break;
      case 'b':
        checkBlockName(optarg);
        options.blocks.push_back(Block{optarg, {}});
        break;
      case 'S':
        options.fromStdin = true;
        break;
      case 'u':
        if (std::strlen(optarg) != 8 || !startsVisible(optarg) ||
            std::strpbrk(optarg, " \t") != nullptr || hasControl(optarg))
          badArguments(std::string("the UID '") + optarg +
                       "' must be 8 visible characters, such as FF123400");
        options.uid = optarg;
        break;
      case 's':
        checkValue("the source address", optarg);
        options.source = optarg;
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
      case 'd':
        options.logLevel = parseLevel(optarg);
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::exit(0);
      default:  // getopt_long has named the problem on stderr
        std::fputs("Try 'xap-send --help'.\n", stderr);
        std::exit(2);
    }
  }
  // Whatever follows "--" belongs to the last block too.
  for (; optind < argc; ++optind) addPair(&options, argv[optind]);

  if (options.fromStdin) {
    if (!options.msgClass.empty() || !options.target.empty() ||
        !options.blocks.empty())
      badArguments("- (standard input) cannot be combined with -c, -t or -b");
  } else if (options.msgClass.empty()) {
    badArguments("a class (-c CLASS) is required");
  }
  if (!options.iniFile.empty() &&
      (!options.uid.empty() || !options.source.empty()))
    badArguments("-f takes the identity from the file; drop -u and -s");
  return options;
}

std::string shortFromArguments(const Options &options) {
  std::string text = "xap-header\n{\nclass=" + options.msgClass + "\n";
  if (!options.target.empty()) text += "target=" + options.target + "\n";
  text += "}\n";
  for (const Block &block : options.blocks) {
    text += block.name + "\n{\n";
    for (const std::string &pair : block.pairs) text += pair + "\n";
    text += "}\n";
  }
  return text;
}

std::string shortFromStdin() {
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    text.append(buffer, n);
    if (text.size() > XAP_DATA_LEN - 1)
      badArguments("standard input holds more than 1499 bytes");
  }
  return text;
}

// The parts of a short message that its completed form is made of.
struct ShortParts {
  std::string msgClass;
  std::string target;
  int bodyLength = 0;
};

ShortParts readShort(const std::string &text) {
  if (text.size() > XAP_DATA_LEN - 1)
    badArguments("the message would be longer than 1499 bytes");
  static ParsedMessage msg;  // large; one per process
  std::memcpy(msg.raw, text.c_str(), text.size() + 1);
  msg.rawLength = static_cast<int32_t>(text.size());
  parseMsgF(&msg);
  ShortParts parts;
  const char *msgClass = xapGetValueF(&msg, "xap-header", "class");
  if (msgClass == nullptr)
    badArguments("standard input: no class in an xap-header block");
  parts.msgClass = msgClass;
  if (const char *target = xapGetValueF(&msg, "xap-header", "target"))
    parts.target = target;
  char body[XAP_DATA_LEN];
  parts.bodyLength =
      parsedMsgToRawWithoutSectionF(&msg, body, sizeof body, "xap-header");
  return parts;
}

// fillShortXap cuts a message to 1499 bytes; refuse one that would not fit.
size_t completedLength(const ShortParts &parts) {
  size_t length = std::strlen("xap-header\n{\nv=12\nhop=1\nuid=\nclass=\n"
                              "source=\n}\n") +
                  std::strlen(xapGetUID()) + parts.msgClass.size() +
                  std::strlen(xapGetSource()) +
                  static_cast<size_t>(parts.bodyLength);
  if (!parts.target.empty())
    length += std::strlen("target=\n") + parts.target.size();
  return length;
}

// The host name up to its first dot, for the default source address.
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
  const Options options = parseArguments(argc, argv);
  if (options.logLevel >= 0) setLoglevel(options.logLevel);

  const std::string shortMsg =
      options.fromStdin ? shortFromStdin() : shortFromArguments(options);
  const ShortParts parts = readShort(shortMsg);

  const std::string host = hostName();
  if (!options.iniFile.empty()) {
    xapInitFromINI("xap-send", "xap.send", host.c_str(), kIniDefaultDigits,
                   options.interfaceName.c_str(), options.iniFile.c_str());
  } else {
    const std::string source =
        options.source.empty() ? "xap.send." + host : options.source;
    xapInit(source.c_str(),
            options.uid.empty() ? kDefaultUid : options.uid.c_str(),
            options.interfaceName.c_str());
    if (gXAP == nullptr) {
      std::fputs("xap-send: out of memory\n", stderr);
      return 1;
    }
  }
  // Never announced, so never announces its end either.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  const size_t length = completedLength(parts);
  if (length > XAP_DATA_LEN - 1)
    badArguments("the message would be " + std::to_string(length) +
                 " bytes long, at most 1499 fit");
  char *message = fillShortXap(shortMsg.c_str());
  if (message == nullptr) return 1;  // logged by fillShortXap
  xapSend(message);
  std::free(message);
  return 0;
}
