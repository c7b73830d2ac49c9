// A property check for the fuzz targets: a failed one prints what failed
// and aborts, which libFuzzer reports as a crash with the input saved.
#ifndef XAP_FUZZ_CHECK_H
#define XAP_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                              \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                            \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

#endif  // XAP_FUZZ_CHECK_H
