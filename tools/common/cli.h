// What the command-line tools share: their name in messages, argument
// checks, the identity options -u/-f/-i/-d, where their output goes, and
// the start of their endpoint.
//
// Exit statuses of every tool and of the bridge: kDone, kCannotStart
// (interface, port, memory, an unusable settings file), kBadArguments (arguments or
// input), kSendFailed (a send or a write failed), kTimedOut (-W ran out before -C was
// reached).
#pragma once

#include <getopt.h>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace xaptools {

enum ExitStatus : int {
  kDone = 0,
  kCannotStart = 1,
  kBadArguments = 2,
  kSendFailed = 3,
  kTimedOut = 4,
};

// The tool's name, for its messages; set once at the start of main.
void setProgramName(const char *name);
const char *programName();

// "NAME: why" and "Try 'NAME --help'." on standard error, then status 2.
[[noreturn]] void badArguments(const std::string &why);
// "NAME VERSION" on standard output, then status 0.
[[noreturn]] void printVersion();

// Visible characters without spaces, at least one.
bool isVisibleText(std::string_view text);
// The argument of -d: 0 to 7, else badArguments.
int parseLogLevel(const char *text);
// A whole number from min to max (xap::readNumber), else badArguments
// naming what.
long parseNumber(const char *what, const char *text, long min, long max);
// Seconds with an optional fraction (0.5), from 0 up to max.
double parseSeconds(const char *what, const char *text, double max);
// Checks the arguments of -u and -i; badArguments when unusable.
void checkUid(const char *uid);
void checkInterfaceName(const char *name);

// Seconds of the monotonic clock, which steps of the wall clock do not
// move: for every interval a tool measures.
long monotonicSeconds();

// The host name up to its first dot ("host" when there is none).
std::string hostName();

// Keeps standard output for what the tool prints and sends the runtime's
// log lines (written on standard output) to standard error: returns a
// line-buffered stream on the original standard output, after which
// descriptor 1 is standard error. Null when no descriptor is left.
std::FILE *takeStandardOutput();

// The endpoint options every tool has.
struct EndpointOptions {
  std::string uid;            // -u: 8 characters, or empty for the default
  std::string address;        // own source address, or empty for the default
  std::string iniFile;        // -f
  std::string interfaceName = "eth0";  // -i
};

// The long options of a tool: its own, then those of the endpoint options
// it takes, named by their letters in endpoint ("ufidhV": --uid, --ini,
// --interface, --debug, --help, --version), and the terminator, for
// getopt_long.
std::vector<option> longOptions(std::span<const option> own,
                                std::string_view endpoint);

// The options every tool reads alike: -u, -f, -i and -d into endpoint and
// *logLevel, -h (prints usage, status 0) and -V; any other c is one that
// getopt_long has named on standard error: "Try 'NAME --help'.", status 2.
// Call it for what the tool's own cases leave.
void endpointOption(int c, const char *arg, const char *usage, EndpointOptions *endpoint,
                    int *logLevel);
// With -f the identity comes from the file: badArguments when the own
// address option (addressOption, "-s") or -u was given too.
void checkIniIdentity(const EndpointOptions &endpoint, const char *addressOption);

// Three upper-case hexadecimal digits that tell this host from others,
// for default identities: the interface's whole IPv4 address folded into
// 12 bits (two addresses that differ in one 12-bit part of theirs, as
// every pair within a /20 or 10.1.0.1 and 10.2.0.1 do, give different
// digits), mixed with a hash of the host's machine id
// (/etc/machine-id), so that hosts with one address at two sites differ
// too. The same across restarts while the address stays. A missing
// interface or address counts as 0.0.0.0, a missing machine id as empty.
std::string hostDigits(const std::string &interfaceName);

// Three upper-case hexadecimal digits of the host's machine id alone, for
// an identity that must outlast a change of address (the bridge's topics
// and its entities in Home Assistant): the same across restarts and new
// DHCP leases. hostDigits(interfaceName) on a host without a machine id.
std::string machineDigits(const std::string &interfaceName);

// HOSTNAME-MMM, MMM machineDigits(interfaceName): a name of this host
// that two hosts of one name do not share, for the default source
// addresses and the bridge's default id.
std::string hostTag(const std::string &interfaceName);

// The four hexadecimal digits of a tool's default UID: its own digit
// (tool, '1') and hostDigits(interfaceName), so that each tool has a UID
// of its own on a host, different from those of other hosts, and keeps
// it across restarts.
std::string defaultUidDigits(char tool, const std::string &interfaceName);

// Starts the endpoint (xapInit, or xapInitFromINI with -f) as the tool
// named section ("xap-send"), whose default address is PREFIX.TAG
// ("xap.send", TAG hostTag(its interface)), or PREFIX.INSTANCE.HOSTNAME
// with an instance in the file's section [xap], and whose default UID is "FF" +
// defaultUidDigits(tool, its interface) + "00" (with -f: the digits
// used when the file gives none). Returns only when it started;
// otherwise the runtime has logged why and the process ends with status 1.
void startEndpoint(const EndpointOptions &endpoint, const char *section,
                   const char *prefix, char tool);

}  // namespace xaptools
