// The JSON form of an xAP message, shared by the tools that write JSON.
//
// A parsed message becomes one object:
//
//   {"header":{"v":"12","hop":"1","uid":"FF123400","class":"xAPBSC.cmd",
//              "source":"acme.my.controller","target":"acme.relays.board:rf.1"},
//    "blocks":[{"name":"output.state.1","values":{"id":"*","state":"on"}}]}
//
// The first block is the "header" when it is named xap-header, and the
// "heartbeat" when it is named xap-hbeat (names compared without regard
// to case); every other block goes into "blocks", in the order of the
// message, so a block name that repeats keeps every block. Keys keep
// their order and case; a key that repeats within one block keeps its
// first value, as the runtime's look-ups do. Every value is a string, as
// the message holds it. A block without pairs has empty "values".
//
// The object is ordered, so callers append their own fields (a receive
// time, the sender) after the message's and get the same text each time.
#pragma once

#include "xap/xap.h"

#include <nlohmann/json.hpp>

namespace xaptools {

// The JSON object of a parsed message (see above). Reads the element
// table only; the message is not changed.
nlohmann::ordered_json messageToJson(const ParsedMessage &message);

// The compact text of a JSON value, on one line. Bytes that are not UTF-8
// (a message may hold any byte from 0x80 up) become U+FFFD instead of
// failing, so every message has a text.
std::string jsonText(const nlohmann::ordered_json &value);

}  // namespace xaptools
