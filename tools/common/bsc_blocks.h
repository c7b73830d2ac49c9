// The values of a BSC status message (an xAPBSC.info or .event), as the
// bridge and xap-listen --devices read them.
#pragma once

#include "xap/fields.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <string_view>

namespace xaptools {

// The values of a message's status blocks (input.state and output.state,
// numbered or not, in any case), read in their order: a later block's
// value of a key replaces an earlier one's, within a block the first one
// counts.
struct StatusBlocks {
  struct Slot {
    const char *value = nullptr;
    const char *block = nullptr;  // the block that gave it
  };
  bool output = false;  // an output.state block among them
  Slot state, level, text, displayText, unit, kind, category, precision;

  explicit StatusBlocks(const ParsedMessage &message) {
    const struct {
      const char *key;
      Slot StatusBlocks::*slot;
    } keys[] = {{"state", &StatusBlocks::state},
                {"level", &StatusBlocks::level},
                {"text", &StatusBlocks::text},
                {"displaytext", &StatusBlocks::displayText},
                {"unit", &StatusBlocks::unit},
                {"kind", &StatusBlocks::kind},
                {"category", &StatusBlocks::category},
                {"precision", &StatusBlocks::precision}};
    for (int i = 0; i < message.elementCount; ++i) {
      const MessageElement &e = message.elements[i];
      const bool isOutput = xap::isBscBlock(e.section, "output.state");
      if (!isOutput && !xap::isBscBlock(e.section, "input.state")) continue;
      output = output || isOutput;
      if (e.key == nullptr || e.value == nullptr) continue;
      for (const auto &k : keys) {
        Slot &slot = this->*k.slot;
        if (!xap::equalsNoCase(e.key, k.key) || slot.block == e.section) continue;
        slot = {e.value, e.section};
      }
    }
  }

  // The endpoint's text: Text=, else DisplayText=; null for none.
  const char *anyText() const {
    return text.value != nullptr ? text.value : displayText.value;
  }
};

// Whether a message is a BSC status: its class xAPBSC.info or
// xAPBSC.event, without regard to case.
inline bool isBscStatus(const ParsedMessage &message) {
  const char *cls = xapGetValueF(&message, "xap-header", "class");
  return cls != nullptr && (xap::equalsNoCase(cls, "xapbsc.info") ||
                            xap::equalsNoCase(cls, "xapbsc.event"));
}

}  // namespace xaptools
