#include "xap/xap.h"

// Built only where the C library has none (XAP_OWN_STRLCPY, set by the
// library's build).
#ifdef XAP_OWN_STRLCPY
extern "C" size_t strlcat(char *dst, const char *src, size_t size)
    XAP_STRL_NOTHROW {
  const size_t used = strlen(dst);
  const size_t length = strlen(src);
  if (size == 0 || used >= size - 1) return used + length;
  const size_t room = size - 1 - used;
  const size_t n = length < room ? length : room;
  memcpy(dst + used, src, n);
  dst[used + n] = '\0';
  return used + length;
}
#endif
