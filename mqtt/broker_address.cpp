/*
 * Splits a broker address into host and port and joins the two again for display, brackets setting
 * an IPv6 host apart from its port.
 */
#include "broker_address.h"

#include "xap/text.h"

namespace xapmqtt {

bool readBrokerAddress(std::string_view text, std::string *host, int *port) {
  std::string_view name = text, portText;
  bool hasPort = false;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:1883" close is 4, so the name is "::1" and the rest ":1883".
    name = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      portText = rest.substr(1);
      hasPort = true;
    }
    if (name.find(':') == std::string_view::npos) return false;  // not IPv6
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    name = text.substr(0, colon);
    portText = text.substr(colon + 1);
    hasPort = true;
  }
  // Also catches a stray bracket: "[[::1]" leaves the name "[::1".
  if (name.empty() || name.find_first_of("[]") != std::string_view::npos) return false;
  long number = 0;
  if (hasPort && !xap::readNumber(std::string(portText).c_str(), 1, 65535, &number))
    return false;
  *host = name;
  // Without a port in the text, the caller's value stays, so a default can be set beforehand.
  if (hasPort) *port = static_cast<int>(number);
  return true;
}

std::string brokerText(const std::string &host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace xapmqtt
