// From MQTT to xAP and back: the texts and topic levels the bridge makes.
//
// Nothing here needs an endpoint or a broker, so the fuzz target and the
// tests use it as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace xapmqtt {

// The largest payload read from MQTT; a longer one is refused unparsed.
inline constexpr size_t kMaxPayload = 8192;

// A short xAP message (an xap-header block with class and perhaps target,
// then the body blocks) made from JSON, or why it could not be made.
struct ShortMessage {
  bool ok = false;
  std::string text;   // the short message, for fillShortXap
  std::string error;  // when !ok: what is wrong, for the log and the report
};

// The identity that fillShortXap puts into the header; its length decides
// whether a message fits.
struct Identity {
  std::string_view uid;
  std::string_view source;
};

// The send topic's JSON, the form messageToJson writes:
//   {"header":{"class":"...","target":"..."},
//    "blocks":[{"name":"...","values":{"key":"value",...}},...]}
// Other header keys (v, hop, uid, source) are replaced by the endpoint's
// own, as fillShortXap does. Refused: text that is not JSON or nests
// deeper than the form, a missing class, a name, key or value that the
// message format cannot carry unchanged (empty, a line break or another
// control character, a brace, a leading blank, "=" in a key), a block
// named xap-header or xap-hbeat, and a message that, completed with the
// identity's header, would exceed 1499 bytes or 150 elements.
ShortMessage shortFromSendJson(std::string_view payload, const Identity &id);

// A command topic's JSON, such as {"state":"on"} or {"level":"50%"}: an
// xAPBSC.cmd to target with one output.state.1 block holding the pairs
// given, and id=* unless the JSON names an "id". Values are strings or
// numbers. The bare words on, off and toggle (without regard to case)
// stand for {"state":WORD}. Refused as above, when the object is empty,
// and when a "state" key (any case) holds anything but on, off or toggle
// (any case).
// A value of a "level" key (any case) must be a level as levelFault
// reads it, range being the endpoint's (0 when the bridge knows none).
ShortMessage shortFromCommandJson(std::string_view target,
                                  std::string_view payload,
                                  const Identity &id, double range = 0);

// The short message of a BSC query to target (an address or a pattern:
// ">" reaches every address without a sub-address, ">:>" every one with),
// for fillShortXap.
std::string shortBscQuery(std::string_view target);

// Why a text is not a level to command, or null when it is one: a level
// as xap::readLevel reads it, and a plain N from 0 up to range (any N of
// 0 or more when range is 0).
const char *levelFault(std::string_view level, double range);

// An xAP address as one topic level: "/", "+", "#", "%" and bytes outside
// 0x21 to 0x7E become %XX (upper-case hexadecimal), everything else stays.
// Distinct addresses give distinct levels; the empty address gives "%".
std::string topicLevel(std::string_view address);
// The address of a level made by topicLevel; false for a level that no
// address gives (a bad escape, or a character that is escaped).
bool addressFromLevel(std::string_view level, std::string *address);

// Whether the text can be one topic level, or (with slashes) a prefix of
// several: not empty, no "+", "#" or control characters, no empty level.
bool validTopicPart(std::string_view text, bool slashes);

}  // namespace xapmqtt
