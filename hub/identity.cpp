// The hub's source address and UID.
#include "identity.h"


#include "xap/text.h"
#include "xap/xap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The 22-character prefix, a dotted quad of up to 15 and the terminator take 38 bytes.
constexpr size_t kSourceSize = 64;
constexpr size_t kUidSize = 20;

}  // namespace

extern "C" int hubUpdateIdentity(const char *interfaceIp) {
  char source[kSourceSize];
  std::snprintf(source, sizeof source, "tavix.hub.RaspberryPi-%s",
                interfaceIp);
  // The last of the four octets, after the last dot; 0 when the text
  // holds no such number.
  const std::string_view address(interfaceIp);
  const size_t dot = address.rfind('.');
  int octet = 0;
  if (dot != std::string_view::npos)
    xap::parseWhole(std::string_view(address.data() + dot + 1,
                                     address.size() - dot - 1),
                    &octet);
  char uid[kUidSize];
  std::snprintf(uid, sizeof uid, "FF.00A5DC%02x:0000",
                static_cast<unsigned>(octet) & 0xffu);

  // Zeroed buffers compare as empty strings below, so the call that makes them reports a change.
  // After a failed allocation, a later call asks only for what is still missing.
  if (gXAP->uidText == nullptr)
    gXAP->uidText = static_cast<char *>(std::calloc(1, kUidSize));
  if (gXAP->sourceAddr == nullptr)
    gXAP->sourceAddr = static_cast<char *>(std::calloc(1, kSourceSize));
  if (gXAP->uidText == nullptr || gXAP->sourceAddr == nullptr) return -1;
  if (std::strcmp(gXAP->sourceAddr, source) == 0 &&
      std::strcmp(gXAP->uidText, uid) == 0)
    return 0;
  // Both sizes match the allocations above, and pointers already taken from the context stay
  // valid.
  std::memcpy(gXAP->uidText, uid, sizeof uid);
  std::memcpy(gXAP->sourceAddr, source, sizeof source);
  return 1;
}
