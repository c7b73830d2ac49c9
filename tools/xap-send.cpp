// xap-send: sends xAP messages and exits.
//
// A message is a short message (class, optional target, blocks) that
// fillShortXap completes with the endpoint's standard header. It comes
// from the command line or, with "-" or --file, from standard input or a
// file, which may hold several messages separated by an empty line. Input
// is read strictly: every message is checked before the first is sent.
// The tool starts an endpoint of its own, so it works with or without a
// hub on the host; it is a one-shot sender and announces itself to
// nobody: it runs no event loop, sends no heartbeat, and leaves SIGINT and
// SIGTERM at their default actions, so no stop heartbeat either.
//
// Exit status: 0 when every message was handed to the network, 1 when the
// endpoint could not start, 2 for bad arguments or an unusable message, 3
// when a send failed (the repeats end there).
#include "common/cli.h"
#include "common/message_text.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace xaptools;

constexpr const char *kUsage =
    "Usage: xap-send [options] -c CLASS [-t TARGET] [-b BLOCK [KEY=VALUE]...]...\n"
    "       xap-send [options] - | --file FILE\n"
    "Sends xAP messages with the standard header (v, hop, uid, class,\n"
    "source, target) and exits. With - or --file, short messages are read\n"
    "from standard input or FILE instead, separated by an empty line: each\n"
    "an xap-header block with class (and target) followed by the blocks to\n"
    "send. Every line must be a block name, a brace or KEY=VALUE; all\n"
    "messages are checked before the first is sent.\n"
    "\n"
    "Message:\n"
    "  -c, --class CLASS       class of the message (required)\n"
    "  -t, --target TARGET     target address\n"
    "  -b, --block NAME        starts a block; the KEY=VALUE arguments that\n"
    "                          follow belong to it (-b may be repeated)\n"
    "  -, --stdin              read short messages from standard input\n"
    "      --file FILE         read short messages from FILE\n"
    "      --ignore-identity   accept uid= and source= in an input header\n"
    "                          (default: an error); the tool's own are sent\n"
    "      --repeat N          send the messages N times (default 1)\n"
    "      --repeat-delay SECONDS  wait between the repeats (default 0)\n"
    "Endpoint:\n"
    "  -u, --uid UID           UID of 8 characters (default FF1HHH00,\n"
    "                          HHH: from the interface address and machine id)\n"
    "  -s, --source ADDRESS    source address (default xap.send.HOSTNAME-MMM,\n"
    "                          MMM: from the machine id)\n"
    "  -f, --ini FILE          UID and instance from an INI file: key uid\n"
    "                          (4 hex digits) of section [xap-send], key\n"
    "                          instance of section [xap]; the source is\n"
    "                          then xap.send.INSTANCE.HOSTNAME, or the\n"
    "                          default without an instance\n"
    "  -i, --interface IF      network interface (default eth0)\n"
    "  -d, --debug LEVEL       log level 0-7 (default 3)\n"
    "  -h, --help              this text\n"
    "  -V, --version           the version\n"
    "\n"
    "Exit status: 0 sent, 1 could not start, 2 bad arguments or input, 3 a\n"
    "send failed.\n"
    "\n"
    "Example:\n"
    "  xap-send -c xapbsc.cmd -t 'acme.lamp.*' -b output.state.1 id=* state=on level=50%\n";

// The default UID is FF1HHH00, HHH the host's digits (hostDigits).
constexpr char kToolCode = '1';
// Input larger than this is refused unread: far more than any use needs.
constexpr size_t kMaxInput = 1 << 20;

struct Block {
  std::string name;
  std::vector<std::string> pairs;  // "key=value"
};

struct Options {
  std::string msgClass;
  std::string target;
  std::vector<Block> blocks;
  bool fromStdin = false;
  std::string inputFile;
  bool ignoreIdentity = false;
  long repeat = 1;
  double repeatDelay = 0;
  EndpointOptions endpoint;
  int logLevel = -1;
};

enum : int { kStdin = 256, kFile, kIgnoreIdentity, kRepeat, kRepeatDelay };

// Each returns the fault, or an empty text. Braces are refused in block
// names only: a value may hold them.
std::string valueFault(std::string_view what, std::string_view value) {
  if (textFault(value, TextPart::kValue, false) != nullptr)
    return std::string(what) + " '" + std::string(value) +
           "' must start with a visible character and hold no control "
           "characters";
  return {};
}

std::string blockNameFault(std::string_view name) {
  if (textFault(name, TextPart::kBlockName, false) != nullptr)
    return "bad block name '" + std::string(name) + "'";
  return {};
}

std::string pairFault(std::string_view pair) {
  const size_t equals = pair.find('=');
  if (equals == std::string_view::npos)
    return "KEY=VALUE expected, got '" + std::string(pair) + "'";
  const std::string_view key = pair.substr(0, equals);
  if (textFault(key, TextPart::kKey, false) != nullptr)
    return "bad key in '" + std::string(pair) + "'";
  return valueFault("the value of " + std::string(key), pair.substr(equals + 1));
}

void check(const std::string &fault) {
  if (!fault.empty()) badArguments(fault);
}

bool isHeaderName(std::string_view name) { return xap::equalsNoCase(name, "xap-header"); }

void addPair(Options *options, const char *pair) {
  if (options->blocks.empty())
    badArguments(std::string("'") + pair + "' comes before any -b BLOCK");
  check(pairFault(pair));
  options->blocks.back().pairs.emplace_back(pair);
}

Options parseArguments(int argc, char *argv[]) {
  static const option kOwn[] = {
      {"class", required_argument, nullptr, 'c'},
      {"target", required_argument, nullptr, 't'},
      {"block", required_argument, nullptr, 'b'},
      {"stdin", no_argument, nullptr, kStdin},
      {"file", required_argument, nullptr, kFile},
      {"ignore-identity", no_argument, nullptr, kIgnoreIdentity},
      {"repeat", required_argument, nullptr, kRepeat},
      {"repeat-delay", required_argument, nullptr, kRepeatDelay},
      {"source", required_argument, nullptr, 's'},
  };
  static const std::vector<option> kLong = longOptions(kOwn, "ufidhV");
  Options options;
  // The leading "-" returns the other arguments in their place (as 1), so
  // that each KEY=VALUE lands in the block opened before it.
  int c;
  while ((c = getopt_long(argc, argv, "-c:t:b:u:s:f:i:d:hV", kLong.data(),
                          nullptr)) != -1) {
    switch (c) {
      case 1:
        if (std::strcmp(optarg, "-") == 0)
          options.fromStdin = true;
        else
          addPair(&options, optarg);
        break;
      case 'c':
        check(valueFault("the class", optarg));
        options.msgClass = optarg;
        break;
      case 't':
        check(valueFault("the target", optarg));
        options.target = optarg;
        break;
      case 'b':
        check(blockNameFault(optarg));
        if (isHeaderName(optarg))
          badArguments("the header is made from -c and -t, not from -b xap-header");
        options.blocks.push_back(Block{optarg, {}});
        break;
      case kStdin:
        options.fromStdin = true;
        break;
      case kFile:
        if (*optarg == '\0') badArguments("empty input file name");
        options.inputFile = optarg;
        break;
      case kIgnoreIdentity:
        options.ignoreIdentity = true;
        break;
      case kRepeat:
        options.repeat = parseNumber("repeat count", optarg, 1, 1000000000);
        break;
      case kRepeatDelay:
        options.repeatDelay = parseSeconds("repeat delay", optarg, 86400);
        break;
      case 's':
        check(valueFault("the source address", optarg));
        options.endpoint.address = optarg;
        break;
      default:  // -u, -f, -i, -d, -h, -V and the faults getopt_long named
        endpointOption(c, optarg, kUsage, &options.endpoint, &options.logLevel);
    }
  }
  // Whatever follows "--" belongs to the last block too.
  for (; optind < argc; ++optind) addPair(&options, argv[optind]);

  const bool fromInput = options.fromStdin || !options.inputFile.empty();
  if (options.fromStdin && !options.inputFile.empty())
    badArguments("- (standard input) and --file exclude each other");
  if (fromInput) {
    if (!options.msgClass.empty() || !options.target.empty() ||
        !options.blocks.empty())
      badArguments(std::string(options.fromStdin ? "- (standard input)" : "--file") +
                   " cannot be combined with -c, -t or -b");
  } else if (options.msgClass.empty()) {
    badArguments("a class (-c CLASS) is required");
  }
  checkIniIdentity(options.endpoint, "-s");
  return options;
}

// The xap-header block of a short message.
std::string shortHeader(const std::string &msgClass, const std::string &target) {
  std::string text = "xap-header\n{\nclass=" + msgClass + "\n";
  if (!target.empty()) text += "target=" + target + "\n";
  return text + "}\n";
}

std::string shortFromArguments(const Options &options) {
  std::string text = shortHeader(options.msgClass, options.target);
  for (const Block &block : options.blocks) {
    text += block.name + "\n{\n";
    for (const std::string &pair : block.pairs) text += pair + "\n";
    text += "}\n";
  }
  return text;
}

std::string readInput(std::FILE *in, const std::string &origin) {
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    text.append(buffer, n);
    if (text.size() > kMaxInput)
      badArguments(origin + " holds more than " + std::to_string(kMaxInput) +
                   " bytes");
  }
  if (std::ferror(in)) badArguments(origin + ": " + std::strerror(errno));
  return text;
}

// Splits input into its short messages, checking every line: outside a
// block a block name (or an empty line, which ends a message), then "{",
// then KEY=VALUE lines up to "}".
std::vector<std::string> splitInput(const std::string &text,
                                    const std::string &origin,
                                    bool ignoreIdentity) {
  enum class Expect { kName, kOpen, kPair } expect = Expect::kName;
  std::vector<std::string> messages;
  std::string current;
  std::string block;
  bool inHeader = false;
  int number = 0;
  size_t start = 0;
  auto fail = [&](const std::string &why) {
    badArguments(origin + " line " + std::to_string(number) + ": " + why);
  };
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    switch (expect) {
      case Expect::kName:
        if (line.empty()) {
          if (!current.empty()) messages.push_back(std::move(current));
          current.clear();
          continue;
        }
        if (line.find('=') != std::string::npos)
          fail("'" + line + "' outside a block");
        if (const std::string fault = blockNameFault(line); !fault.empty())
          fail(fault);
        inHeader = current.empty() && isHeaderName(line);
        block = line;
        expect = Expect::kOpen;
        break;
      case Expect::kOpen:
        if (line != "{") fail("'{' expected after " + block + ", got '" + line + "'");
        expect = Expect::kPair;
        break;
      case Expect::kPair: {
        if (line == "}") {
          expect = Expect::kName;
          break;
        }
        if (const std::string fault = pairFault(line); !fault.empty()) fail(fault);
        const std::string key = line.substr(0, line.find('='));
        if (inHeader && !ignoreIdentity &&
            (xap::equalsNoCase(key, "uid") || xap::equalsNoCase(key, "source")))
          fail("the header's " + key +
               " is the tool's own (--ignore-identity accepts the line)");
        break;
      }
    }
    current += line + "\n";
  }
  if (expect != Expect::kName) fail("block " + block + " is not closed");
  if (!current.empty()) messages.push_back(std::move(current));
  return messages;
}

// A short message read once: the header's class and target, and the
// other blocks as the writer gives them.
struct ShortParts {
  std::string msgClass;
  std::string target;
  std::string body;
};

ShortParts readShort(const std::string &text, const std::string &where) {
  if (text.size() > XAP_DATA_LEN - 1)
    badArguments(where + " holds more than 1499 bytes");
  static ParsedMessage msg;  // large; one per process
  std::memcpy(msg.raw, text.c_str(), text.size() + 1);
  msg.rawLength = static_cast<int32_t>(text.size());
  parseMsgF(&msg);
  ShortParts parts;
  const char *msgClass = xapGetValueF(&msg, "xap-header", "class");
  if (msgClass == nullptr) badArguments(where + ": no class in an xap-header block");
  parts.msgClass = msgClass;
  if (const char *target = xapGetValueF(&msg, "xap-header", "target"))
    parts.target = target;
  const int length = parsedMsgToRawWithoutSectionF(&msg, nullptr, 0, "xap-header");
  parts.body.resize(static_cast<size_t>(length));
  parsedMsgToRawWithoutSectionF(&msg, parts.body.data(), length + 1, "xap-header");
  return parts;
}

// The message as fillShortXap completes it: the endpoint's header, made
// by fillShortXap from class and target alone, then the body. Unlike
// fillShortXap's own result it is never cut, so its length tells whether
// it fits.
std::string completed(const ShortParts &parts) {
  char *header = fillShortXap(shortHeader(parts.msgClass, parts.target).c_str());
  if (header == nullptr) std::exit(kCannotStart);  // logged by fillShortXap
  std::string text = header;
  std::free(header);
  return text + parts.body;
}

void waitSeconds(double seconds) {
  timespec wait;
  wait.tv_sec = static_cast<time_t>(seconds);
  wait.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  setProgramName("xap-send");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options options = parseArguments(argc, argv);
  if (options.logLevel >= 0) setLoglevel(options.logLevel);
  // Nothing of its own on standard output: the log lines go to stderr.
  std::FILE *unused = takeStandardOutput();
  if (unused != nullptr) std::fclose(unused);

  std::vector<std::string> messages;
  std::string origin = "the message of the arguments";
  if (options.fromStdin) {
    origin = "standard input";
    messages = splitInput(readInput(stdin, origin), origin, options.ignoreIdentity);
  } else if (!options.inputFile.empty()) {
    origin = options.inputFile;
    std::FILE *in = std::fopen(origin.c_str(), "r");
    if (in == nullptr) badArguments(origin + ": " + std::strerror(errno));
    messages = splitInput(readInput(in, origin), origin, options.ignoreIdentity);
    std::fclose(in);
  } else {
    messages.push_back(shortFromArguments(options));
  }
  if (messages.empty()) badArguments(origin + ": no class in an xap-header block");
  std::vector<ShortParts> parts;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string where =
        messages.size() > 1 ? origin + ", message " + std::to_string(i + 1) : origin;
    parts.push_back(readShort(messages[i], where));
  }

  startEndpoint(options.endpoint, "xap-send", "xap.send", kToolCode);
  // Never announced, so never announces its end either.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  std::vector<std::string> full;
  for (size_t i = 0; i < parts.size(); ++i) {
    full.push_back(completed(parts[i]));
    if (full.back().size() > XAP_DATA_LEN - 1)
      badArguments((messages.size() > 1 ? "message " + std::to_string(i + 1) + ": "
                                        : std::string()) +
                   "the message would be " + std::to_string(full.back().size()) +
                   " bytes long, at most 1499 fit");
  }
  // A failed send ends the sending.
  for (long round = 0; round < options.repeat; ++round) {
    if (round > 0 && options.repeatDelay > 0) waitSeconds(options.repeatDelay);
    for (const std::string &message : full)
      if (xapSend(message.c_str()) != 0) return kSendFailed;  // logged
  }
  return kDone;
}
