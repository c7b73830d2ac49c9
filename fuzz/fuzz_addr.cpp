// The address match against a reference written from its algorithm. The
// input is the pattern, a zero byte and the address (no zero byte: the
// whole input is the pattern and the address is empty).
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "xap/xap.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

int reference(const char *pattern, const char *address) {
  if (pattern == nullptr || *pattern == '\0') return 1;
  if (std::strpbrk(pattern, "*>") == nullptr) {
    const size_t n = std::strlen(pattern);
    if (n != std::strlen(address)) return 0;
    for (size_t i = 0; i < n; ++i)
      if (lower(pattern[i]) != lower(address[i])) return 0;
    return 1;
  }
  const char *p = pattern;
  const char *a = address;
  bool match = true;
  while (*p && *a && match) {
    if (*p == '*') {
      while (*a && *a != '.' && *a != ':') ++a;
      ++p;
    } else if (*p == '>') {
      while (*a && *a != ':') ++a;
      ++p;
    } else {
      match = lower(*p) == lower(*a);
    }
    if (*p) ++p;
    if (*a) ++a;
  }
  if (!match || *p) return 0;
  return *a == '\0' ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setLoglevel(XAP_LOG_EMG);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t split = input.find('\0');
  // Separate heap strings, so that a read past either one's end is seen.
  const std::string pattern = input.substr(0, split);
  const std::string address =
      split == std::string::npos ? std::string() : input.substr(split + 1);
  const int result = xapFilterAddrSubaddress(pattern.c_str(), address.c_str());
  FUZZ_CHECK(result == reference(pattern.c_str(), address.c_str()));
  // Every address matches itself when it holds no wildcard.
  if (address.find_first_of("*>") == std::string::npos)
    FUZZ_CHECK(xapFilterAddrSubaddress(address.c_str(), address.c_str()) == 1);
  FUZZ_CHECK(xapFilterAddrSubaddress(nullptr, address.c_str()) == 1);
  return 0;
}
