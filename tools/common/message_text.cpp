/*
 * Tests the first byte more strictly than the rest and returns the first fault found, as a phrase
 * to follow the text's name.
 */
#include "message_text.h"

namespace xaptools {

const char *textFault(std::string_view text, TextPart part,
                      bool bracesAnywhere) {
  if (text.empty()) return "is empty";
  const auto first = static_cast<unsigned char>(text[0]);
  // A space or a byte from 0x80 up is refused only here: "a b" passes, " ab" does not.
  if (first <= 0x20 || first >= 0x7F)
    return "does not start with a visible character";
  const bool braces = bracesAnywhere || part == TextPart::kBlockName;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
      return "holds a line break or control character";
    if (braces && (c == '{' || c == '}')) return "holds a brace";
    if (part == TextPart::kKey && c == '=') return "holds '='";
  }
  // A line that starts with "}" closes the block.
  if (part == TextPart::kKey && text[0] == '}') return "holds a brace";
  return nullptr;
}

}  // namespace xaptools
