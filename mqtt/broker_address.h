// A broker's address as users write it, and as the log shows it.
#pragma once

#include <string>
#include <string_view>

namespace xapmqtt {

// HOST, HOST:PORT, [IPV6], [IPV6]:PORT, or a bare IPv6 address (more than
// one colon, no port): the host and, when one is given, the port. False
// for an empty host, a bad port or unbalanced brackets; then nothing is
// set.
bool readBrokerAddress(std::string_view text, std::string *host, int *port);

// HOST:PORT, an IPv6 host in brackets.
std::string brokerText(const std::string &host, int port);

}  // namespace xapmqtt
