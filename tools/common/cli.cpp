/*
 * Checks command-line arguments, derives an identity that tells this host from others, and starts
 * the xAP endpoint with it. The checks do not report back: a bad argument prints why under the
 * shared program name and ends the process, so their callers go on with usable values. Options
 * pass through endpointOption into an EndpointOptions, checkIniIdentity rejects a mix of two
 * identity sources, and startEndpoint fills what is still empty from the host name, the
 * interface's address and the machine id. The program name must be set first, as the messages use
 * it.
 */
#include "cli.h"

#include "xap/descriptor.h"
#include "xap/ini.h"
#include "xap/text.h"
#include "xap/version.h"
#include "xap/xap.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace xaptools {

namespace {
// The pointer is kept, not the characters, so the string given to setProgramName must live as long
// as the process prints messages.
const char *program = "xap";
}  // namespace

void setProgramName(const char *name) { program = name; }
const char *programName() { return program; }

void badArguments(const std::string &why) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, why.c_str(),
               program);
  std::exit(kBadArguments);
}

void printVersion() {
  std::printf("%s %s\n", program, XAP_VERSION);
  std::exit(kDone);
}

bool isVisibleText(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
  return true;
}

long parseNumber(const char *what, const char *text, long min, long max) {
  long value = 0;
  if (!xap::readNumber(text, min, max, &value))
    badArguments(std::string(what) + " '" + text + "' is not " +
                 std::to_string(min) + " to " + std::to_string(max));
  return value;
}

int parseLogLevel(const char *text) {
  return static_cast<int>(parseNumber("log level", text, 0, XAP_LOG_DBG));
}

double parseSeconds(const char *what, const char *text, double max) {
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  // Empty text is tested apart, since strtod then also leaves end at the terminator. "5x" fails on
  // the leftover x, and "inf" and "nan", which strtod accepts, fail on isfinite.
  if (*text == '\0' || *end != '\0' || !std::isfinite(value) || value < 0 ||
      value > max)
    badArguments(std::string(what) + " '" + text + "' is not a number of " +
                 "seconds from 0 to " + std::to_string(static_cast<long>(max)));
  return value;
}

void checkUid(const char *uid) {
  if (std::strlen(uid) != 8 || !isVisibleText(uid))
    badArguments(std::string("the UID '") + uid +
                 "' must be 8 visible characters, such as FF123400");
}

void checkInterfaceName(const char *name) {
  // IFNAMSIZ counts the terminating null, so a name of exactly that length is already too long.
  if (*name == '\0' || std::strlen(name) >= IFNAMSIZ)
    badArguments(std::string("bad interface name '") + name + "'");
}

long monotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec);
}

std::string hostName() {
  // gethostname may leave a truncated name without a terminator; the zeroed last byte, which it is
  // not offered, supplies one.
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return "host";
  name[std::strcspn(name, ".")] = '\0';
  return name;
}

std::FILE *takeStandardOutput() {
  // Text still buffered must leave before descriptor 1 changes, or it would come out on standard
  // error.
  std::fflush(stdout);
  xap::Descriptor kept(dup(STDOUT_FILENO));
  if (kept.get() < 0) return nullptr;
  std::FILE *out = fdopen(kept.get(), "w");
  if (out == nullptr) return nullptr;
  // fdopen takes over the descriptor without duplicating it. Until here an early return leaves it
  // to kept; from here closing out closes it.
  kept.release();  // the stream's now
  std::setvbuf(out, nullptr, _IOLBF, 0);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return out;
}

std::vector<option> longOptions(std::span<const option> own,
                                std::string_view endpoint) {
  static constexpr option kEndpoint[] = {
      {"uid", required_argument, nullptr, 'u'},
      {"ini", required_argument, nullptr, 'f'},
      {"interface", required_argument, nullptr, 'i'},
      {"debug", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
  };
  std::vector<option> options(own.begin(), own.end());
  // The order is that of the table, not of the letters: "hi" adds --interface, then --help. Only
  // the name pointers are copied, so the names in own must outlive the result.
  for (const option &o : kEndpoint)
    if (endpoint.find(static_cast<char>(o.val)) != std::string_view::npos)
      options.push_back(o);
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

void endpointOption(int c, const char *arg, const char *usage, EndpointOptions *endpoint,
                    int *logLevel) {
  switch (c) {
    case 'u':
      checkUid(arg);
      endpoint->uid = arg;
      return;
    case 'f':
      if (*arg == '\0') badArguments("empty INI file name");
      endpoint->iniFile = arg;
      return;
    case 'i':
      checkInterfaceName(arg);
      endpoint->interfaceName = arg;
      return;
    case 'd':
      *logLevel = parseLogLevel(arg);
      return;
    case 'h':
      std::fputs(usage, stdout);
      std::exit(kDone);
    case 'V':
      // Does not return, so control cannot run on into the default case.
      printVersion();
    default:
      std::fprintf(stderr, "Try '%s --help'.\n", program);
      std::exit(kBadArguments);
  }
}

void checkIniIdentity(const EndpointOptions &endpoint, const char *addressOption) {
  // An empty string means that the option was not given. The interface is not tested, as it goes
  // with either source of identity.
  if (!endpoint.iniFile.empty() &&
      (!endpoint.uid.empty() || !endpoint.address.empty()))
    badArguments(std::string("-f takes the identity from the file; drop -u and ") +
                 addressOption);
}

namespace {

// The interface's IPv4 address in host order; 0 when it has none.
uint32_t interfaceAddress(const std::string &interfaceName) {
  uint32_t address = 0;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  for (const ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
    // An entry may have no address at all, so the null test comes before the family is read. The
    // first IPv4 entry of the interface counts.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
        interfaceName != a->ifa_name)
      continue;
    address = ntohl(reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
    break;
  }
  freeifaddrs(list);
  return address;
}

// The first line of the machine id, or empty.
std::string machineId() {
  // The second path is read when the first cannot be opened or its first line is empty.
  for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr) continue;
    char line[128] = "";
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    line[std::strcspn(line, "\n")] = '\0';
    if (read && line[0] != '\0') return line;
  }
  return "";
}

// FNV-1a of the machine id, or 0 when there is none.
uint32_t machineHash() {
  const std::string id = machineId();
  if (id.empty()) return 0;
  uint32_t hash = 2166136261u;
  for (const char c : id) {
    // The cast keeps a byte from 0x80 up from being sign-extended over the upper bits. The
    // multiplication wraps modulo 2^32, as the hash expects.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

uint32_t fold(uint32_t value) { return (value ^ (value >> 12) ^ (value >> 24)) & 0xFFFu; }

std::string threeDigits(uint32_t value) {
  // Room for three digits and the null; the mask below keeps the value from needing a fourth.
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03X", static_cast<unsigned>(value & 0xFFFu));
  return digits;
}

}  // namespace

std::string hostDigits(const std::string &interfaceName) {
  // A missing part folds to 0 and leaves the other one's digits as they are; with both missing the
  // result is "000".
  return threeDigits(fold(interfaceAddress(interfaceName)) ^ fold(machineHash()));
}

std::string machineDigits(const std::string &interfaceName) {
  const uint32_t hash = machineHash();
  // Without a machine id, hostDigits is the address's fold alone.
  return threeDigits(fold(hash != 0 ? hash : interfaceAddress(interfaceName)));
}

std::string hostTag(const std::string &interfaceName) {
  return hostName() + "-" + machineDigits(interfaceName);
}

std::string defaultUidDigits(char tool, const std::string &interfaceName) {
  std::string digits(1, tool);
  digits += hostDigits(interfaceName);
  return digits;
}

void startEndpoint(const EndpointOptions &endpoint, const char *section,
                   const char *prefix, char tool) {
  const std::string tag = hostTag(endpoint.interfaceName);
  const std::string digits = defaultUidDigits(tool, endpoint.interfaceName);
  if (!endpoint.iniFile.empty()) {
    // An instance the user set tells the hosts apart: the host's name
    // alone follows it.
    char instance[64] = "";
    // Without the key, instance becomes the empty default, and the tag with its machine digits
    // takes the place of the bare host name.
    ini_gets("xap", "instance", "", instance, sizeof instance, endpoint.iniFile.c_str());
    const std::string name = instance[0] != '\0' ? hostName() : tag;
    xapInitFromINI(section, prefix, name.c_str(), digits.c_str(),
                   endpoint.interfaceName.c_str(), endpoint.iniFile.c_str());
  } else {
    const std::string address =
        endpoint.address.empty() ? std::string(prefix) + "." + tag : endpoint.address;
    // Tool '1' with host digits B4A gives "FF1B4A00", the 8 characters that checkUid also demands
    // of a given UID.
    const std::string uid = endpoint.uid.empty()
                                ? std::string("FF") + digits + "00"
                                : endpoint.uid;
    xapInit(address.c_str(), uid.c_str(), endpoint.interfaceName.c_str());
  }
  // Success of either start shows only in this global, so it is tested once for both branches.
  if (gXAP == nullptr) {
    std::fprintf(stderr, "%s: out of memory\n", program);
    std::exit(kCannotStart);
  }
}

}  // namespace xaptools
