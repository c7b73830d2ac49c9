// fillShortXap on arbitrary short texts, against the result its parts
// give: the standard header with the endpoint's uid and source, the short
// header's class and target, then the short text written without its
// xap-header blocks, all cut to 1499 bytes. No sockets: only the
// context's uid and source are set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "xap/xap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setLoglevel(XAP_LOG_EMG);
  static XapEndpoint endpoint{};
  endpoint.uidText = const_cast<char *>("FF.00A5DC01:0000");
  endpoint.sourceAddr = const_cast<char *>("tavix.hub.fuzz");
  gXAP = &endpoint;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A heap copy of exactly the text, so that reading past it is seen.
  const std::string text(reinterpret_cast<const char *>(data), size);
  char *result = fillShortXap(text.c_str());

  static ParsedMessage msg;
  const size_t length = std::strlen(text.c_str());
  const size_t kept = length < XAP_DATA_LEN ? length : XAP_DATA_LEN - 1;
  std::memcpy(msg.raw, text.c_str(), kept);
  msg.raw[kept] = '\0';
  msg.rawLength = static_cast<int32_t>(length > INT32_MAX ? INT32_MAX : length);
  parseMsgF(&msg);
  const char *target = xapGetValueF(&msg, "xap-header", "target");
  const char *msgClass = xapGetValueF(&msg, "xap-header", "class");
  if (msgClass == nullptr) {
    FUZZ_CHECK(result == nullptr);
    return 0;
  }
  FUZZ_CHECK(result != nullptr);
  static char body[XAP_DATA_LEN];
  parsedMsgToRawWithoutSectionF(&msg, body, sizeof body, "xap-header");
  std::string expected = std::string("xap-header\n{\nv=12\nhop=1\nuid=") +
                         gXAP->uidText + "\nclass=" + msgClass +
                         "\nsource=" + gXAP->sourceAddr + "\n";
  if (target != nullptr) expected += std::string("target=") + target + "\n";
  expected += "}\n";
  expected += body;
  if (expected.size() > XAP_DATA_LEN - 1) expected.resize(XAP_DATA_LEN - 1);
  FUZZ_CHECK(expected == result);
  std::free(result);
  // A null text is a text without a class.
  if (size == 0) FUZZ_CHECK(fillShortXap(nullptr) == nullptr);
  return 0;
}
