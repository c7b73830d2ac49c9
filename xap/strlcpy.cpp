#include "xap/xap.h"

// Built only where the C library has none (XAP_OWN_STRLCPY, set by the
// library's build).
#ifdef XAP_OWN_STRLCPY
extern "C" size_t strlcpy(char *dst, const char *src, size_t size)
    XAP_STRL_NOTHROW {
  const size_t length = strlen(src);
  if (size != 0) {
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return length;
}
#endif
