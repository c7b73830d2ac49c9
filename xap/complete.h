// The standard header that completes a short message (fillShortXap),
// for callers that check the size of a completed message before they
// make it. Private to the library: not installed, not part of the C
// interface.
#ifndef XAP_COMPLETE_H
#define XAP_COMPLETE_H

#include <cstddef>

#include "xap/text.h"

namespace xap {

// Puts the header block into text: v=12, hop=1, uid, class, source and,
// when target is not null, target, then the closing brace. Cut as
// BoundedText cuts; never fails.
void putFullHeader(BoundedText *text, const char *uid, const char *msgClass,
                   const char *source, const char *target) noexcept;

// The length of that header block in bytes, written nowhere.
size_t fullHeaderLength(const char *uid, const char *msgClass,
                        const char *source, const char *target) noexcept;

// The elements of that header: v, hop, uid, class and source, and the
// target when there is one.
constexpr int fullHeaderElements(bool target) noexcept {
  return target ? 6 : 5;
}

}  // namespace xap

#endif  // XAP_COMPLETE_H
