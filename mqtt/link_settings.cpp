/*
 * Fills the link's settings from two places, the command line and the INI file. linkOption gathers
 * options in a LinkArguments, which applyLinkArguments later lays over the settings; readLinkIni
 * writes to the settings directly. Both replace only what was given, so where both name a setting,
 * the one called later wins. A bad link or max_hops in the INI file ends the program with
 * kCannotStart.
 */
#include "link_settings.h"

#include "common/cli.h"
#include "xap/fields.h"
#include "xap/ini.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <cstdlib>

namespace xapmqtt {

namespace {

constexpr const char *kSection = "xap-mqtt";
// A datagram carries no hop above what the link may be set to allow.
constexpr int kHopsMax = static_cast<int>(xap::kHopMax);

// A list of patterns in an INI value: separated by spaces or commas.
std::vector<std::string> splitPatterns(const std::string &text) {
  std::vector<std::string> patterns;
  std::string current;
  // The blank added at the end closes the last pattern: "a, b" gives a at the comma, nothing at
  // the blank after it, and b at the added one.
  for (const char c : text + ' ') {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!current.empty()) patterns.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return patterns;
}

std::string iniText(const char *key, const std::string &file) {
  char buffer[512];
  ini_gets(kSection, key, "", buffer, sizeof buffer, file.c_str());
  return buffer;
}

}  // namespace

// False means the option is not one of the link's. Each use of a pattern option adds one pattern
// to its list.
bool linkOption(int c, const char *arg, LinkArguments *given) {
  switch (c) {
    case kOptLink:
      given->link = true;
      return true;
    case kOptMaxHops:
      given->maxHops =
          static_cast<int>(xaptools::parseNumber("maximum hop count", arg, 1, kHopsMax));
      return true;
    case kOptLinkClass:
    case kOptLinkSource:
      if (!xaptools::isVisibleText(arg))
        xaptools::badArguments(std::string("the pattern '") + arg +
                               "' must be visible characters without spaces");
      (c == kOptLinkClass ? given->classes : given->sources).push_back(arg);
      return true;
    default:
      return false;
  }
}

// A maxHops of 0 or an empty list stands for an option not given and leaves the setting alone; a
// list that is given replaces the old one whole.
void applyLinkArguments(const LinkArguments &given, LinkSettings *settings) {
  if (given.link) settings->enabled = true;
  if (given.maxHops > 0) settings->maxHops = given.maxHops;
  if (!given.classes.empty()) settings->classes = given.classes;
  if (!given.sources.empty()) settings->sources = given.sources;
}

void readLinkIni(const std::string &file, LinkSettings *settings) {
  const std::string link = xap::lowerCase(iniText("link", file));
  // Yes turns the link on, but no or an absent key leaves enabled as it was.
  if (link == "yes" || link == "true" || link == "on" || link == "1") {
    settings->enabled = true;
  } else if (!link.empty() && link != "no" && link != "false" && link != "off" &&
             link != "0") {
    xapLog(XAP_LOG_ERR, "Bad link '%s' in %s: yes or no expected", link.c_str(),
           file.c_str());
    std::exit(xaptools::kCannotStart);
  }
  // Without the key the present value comes back and goes through the same range check.
  const long hops = ini_getl(kSection, "max_hops", settings->maxHops, file.c_str());
  if (hops < 1 || hops > kHopsMax) {
    xapLog(XAP_LOG_ERR, "Bad max_hops %ld in %s: 1 to %d expected", hops,
           file.c_str(), kHopsMax);
    std::exit(xaptools::kCannotStart);
  }
  settings->maxHops = static_cast<int>(hops);
  const std::vector<std::string> classes = splitPatterns(iniText("link_class", file));
  const std::vector<std::string> sources = splitPatterns(iniText("link_source", file));
  if (!classes.empty()) settings->classes = classes;
  if (!sources.empty()) settings->sources = sources;
}

}  // namespace xapmqtt
