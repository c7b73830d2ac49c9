#include "xap/xap.h"

#ifdef XAP_DECLARE_STRLCPY
extern "C" size_t strlcpy(char *dst, const char *src, size_t size) {
  const size_t length = strlen(src);
  if (size != 0) {
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
  }
  return length;
}
#endif
