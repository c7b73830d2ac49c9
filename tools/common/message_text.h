// What a block name, key or value of an xAP message may hold so that it
// arrives as it was given. The parser reads each from its first visible
// byte up to the next control character (a key also up to "="), and
// braces delimit blocks.
#pragma once

#include <string_view>

namespace xaptools {

enum class TextPart { kBlockName, kKey, kValue };

// Why text cannot stand as that part of a message, or null when it can:
// "is empty", "does not start with a visible character", "holds a line
// break or control character", "holds a brace" (a block name and a key's
// first character always; everywhere when bracesAnywhere), "holds '='" (a
// key).
const char *textFault(std::string_view text, TextPart part,
                      bool bracesAnywhere);

}  // namespace xaptools
