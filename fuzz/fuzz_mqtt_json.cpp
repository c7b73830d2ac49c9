// The bridge's JSON-to-xAP conversion on arbitrary payloads. The first
// byte picks the send topic (even) or a command topic (odd, its target
// the text up to the first line break). Whatever is accepted must,
// completed by fillShortXap, fit without being cut and parse back into
// exactly the blocks, keys and values given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "check.h"
#include "common/json.h"
#include "convert.h"
#include "xap/xap.h"

namespace {

using Json = nlohmann::ordered_json;

// Values as the conversion writes them: strings as they are, numbers as
// JSON writes them.
Json asText(const Json &value) { return value.is_string() ? value : Json(value.dump()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setLoglevel(XAP_LOG_EMG);
  static XapEndpoint endpoint{};
  endpoint.uidText = const_cast<char *>("FF00E200");
  endpoint.sourceAddr = const_cast<char *>("xap.mqtt.fuzz");
  gXAP = &endpoint;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool command = data[0] & 1;
  std::string payload(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string target;
  if (command) {
    const size_t end = payload.find('\n');
    if (end == std::string::npos) return 0;
    target = payload.substr(0, end);
    payload.erase(0, end + 1);
  }
  const xapmqtt::Identity id{gXAP->uidText, gXAP->sourceAddr};
  const xapmqtt::ShortMessage converted =
      command ? xapmqtt::shortFromCommandJson(target, payload, id)
              : xapmqtt::shortFromSendJson(payload, id);
  if (!converted.ok) {
    FUZZ_CHECK(!converted.error.empty());
    return 0;
  }
  std::unique_ptr<char, decltype(&std::free)> full(fillShortXap(converted.text.c_str()),
                                                   &std::free);
  FUZZ_CHECK(full != nullptr);
  const size_t length = std::strlen(full.get());
  FUZZ_CHECK(length <= XAP_DATA_LEN - 1);
  static ParsedMessage msg;
  std::memcpy(msg.raw, full.get(), length + 1);
  msg.rawLength = static_cast<int32_t>(length);
  FUZZ_CHECK(parseMsgF(&msg) <= XAP_MAX_MSG_ELEMENTS);
  // Nothing was cut: the text ends with the last block's closing line.
  FUZZ_CHECK(length >= 2 && std::strcmp(full.get() + length - 2, "}\n") == 0);

  const Json back = xaptools::messageToJson(msg);
  Json input = Json::parse(payload, nullptr, false);
  for (const char *word : {"on", "off", "toggle"})
    if (strcasecmp(payload.c_str(), word) == 0 && payload.size() == std::strlen(word))
      input = {{"state", word}};
  FUZZ_CHECK(!input.is_discarded());
  Json expected = Json::array();
  if (command) {
    FUZZ_CHECK(back["header"]["class"] == "xAPBSC.cmd");
    FUZZ_CHECK(back["header"]["target"] == target);
    Json values = Json::object();
    bool hasId = false;
    for (const auto &[key, value] : input.items())
      hasId = hasId || strcasecmp(key.c_str(), "id") == 0;
    if (!hasId) values["ID"] = "*";
    for (const auto &[key, value] : input.items()) values[key] = asText(value);
    expected.push_back({{"name", "output.state.1"}, {"values", values}});
  } else {
    FUZZ_CHECK(back["header"]["class"] == input["header"]["class"]);
    FUZZ_CHECK(back["header"].contains("target") == input["header"].contains("target"));
    if (input["header"].contains("target"))
      FUZZ_CHECK(back["header"]["target"] == input["header"]["target"]);
    if (input.contains("blocks")) {
      for (const Json &block : input["blocks"]) {
        Json values = Json::object();
        if (block.contains("values"))
          for (const auto &[key, value] : block["values"].items())
            values[key] = asText(value);
        expected.push_back({{"name", block["name"]}, {"values", values}});
      }
    }
  }
  FUZZ_CHECK(back["blocks"] == expected);
  return 0;
}
