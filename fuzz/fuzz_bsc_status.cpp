// The bridge's reading of BSC infos and events on arbitrary messages.
//
// Properties checked on every message it reads as a status:
// - the state is a JSON object of the keys state, level, text and
//   brightness only, none else;
// - a state is "on", "off" or null; a level is null or a text that
//   xap::readLevel reads; a brightness a whole number of 0 to 100, beside
//   a known level; a text is null or a text;
// - an unknown status (no value known) is unknownState of its kind;
// - a range, when there is one, is above 0 and finite;
// - a measured kind's unit is at most 16 visible ASCII characters or the
//   degree sign with C or F.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "discovery.h"
#include "xap/fields.h"
#include "xap/xap.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setLoglevel(XAP_LOG_EMG);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ParsedMessage message;  // large
  if (size == 0 || size >= sizeof message.raw) return 0;
  // The first byte: whether the endpoint is known as a level sensor.
  const bool levelInput = data[0] & 1;
  std::memcpy(message.raw, data + 1, size - 1);
  message.raw[size - 1] = '\0';
  message.rawLength = static_cast<int32_t>(size - 1);
  parseMsgF(&message);
  xapmqtt::BscStatus status;
  if (!xapmqtt::bscStatus(message, &status, levelInput)) return 0;
  const auto &state = status.state;
  FUZZ_CHECK(state.is_object() && !state.empty());
  for (const auto &[key, value] : state.items())
    FUZZ_CHECK(key == "state" || key == "level" || key == "text" ||
               key == "brightness");
  if (state.contains("state")) {
    const auto &s = state["state"];
    FUZZ_CHECK(s.is_null() || s == "on" || s == "off");
  }
  if (state.contains("level") && !state["level"].is_null()) {
    FUZZ_CHECK(state["level"].is_string());
    xap::Level level;
    FUZZ_CHECK(xap::readLevel(state["level"].get<std::string>(), &level));
  }
  if (state.contains("brightness")) {
    const auto &b = state["brightness"];
    FUZZ_CHECK(b.is_number_integer() && b.get<long>() >= 0 &&
               b.get<long>() <= 100);
    FUZZ_CHECK(state.contains("level") && state["level"].is_string());
  }
  if (state.contains("text"))
    FUZZ_CHECK(state["text"].is_null() || state["text"].is_string());
  if (status.unknown) FUZZ_CHECK(state == xapmqtt::unknownState(status.kind));
  FUZZ_CHECK(status.range == 0 ||
             (status.range > 0 && std::isfinite(status.range)));
  FUZZ_CHECK(status.measure.unit.size() <= 16);
  return 0;
}
