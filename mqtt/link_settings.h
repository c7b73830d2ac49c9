// The link's settings: defaults, the INI file's keys, the command line's
// options.
#pragma once

#include <string>
#include <vector>

namespace xapmqtt {

struct LinkSettings {
  bool enabled = false;              // --link, link=yes
  int maxHops = 4;                   // --max-hops, max_hops=
  // xAP wildcard patterns; a datagram is published when it matches one
  // of each kind given (none given: every one).
  std::vector<std::string> classes;  // --link-class, link_class=
  std::vector<std::string> sources;  // --link-source, link_source=
};

// The link options given on the command line.
struct LinkArguments {
  bool link = false;
  int maxHops = 0;  // 0: not given
  std::vector<std::string> classes, sources;
};
// Takes one link option of the command line: true when c was one (a bad
// value ends the process with status 2, as every bad argument does).
bool linkOption(int c, const char *arg, LinkArguments *given);
// The command line's over the file's: its patterns replace the file's.
void applyLinkArguments(const LinkArguments &given, LinkSettings *settings);
// The link settings of section [xap-mqtt] of file; a bad value is logged
// at err and ends the process with status 1.
void readLinkIni(const std::string &file, LinkSettings *settings);
// Values of linkOption's c, and the options for getopt_long's table.
enum : int { kOptLink = 300, kOptMaxHops, kOptLinkClass, kOptLinkSource };

}  // namespace xapmqtt
