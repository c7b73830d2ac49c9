// The INI reader on arbitrary file contents: every look-up, enumeration
// and conversion with buffers of every size. The input is a byte of
// buffer size, a section name and a key name (each ended by a line feed),
// then the file.
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "ini_file.h"
#include "ini_model.h"
#include "xap/ini.h"

namespace {

using fuzz::take;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int bufferSize = data[0] % 40;
  std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  const std::string section = take(input);
  const std::string key = take(input);
  fuzz::writeIni(input);
  const char *path = fuzz::iniPath();

  // Buffers of every size, on the heap so that a write past one is seen.
  std::string storage(static_cast<size_t>(bufferSize) + 1, '\x7f');
  char *buffer = storage.data();
  const int n = ini_gets(section.c_str(), key.c_str(), "default", buffer,
                         bufferSize, path);
  if (bufferSize == 0) {
    FUZZ_CHECK(n == 0 && buffer[0] == '\x7f');
  } else {
    FUZZ_CHECK(n >= 0 && n < bufferSize &&
               static_cast<size_t>(n) == std::strlen(buffer));
  }
  FUZZ_CHECK(storage[static_cast<size_t>(bufferSize)] == '\x7f');
  // A null section reads as the empty one.
  if (section.empty() && bufferSize > 0) {
    std::string again(static_cast<size_t>(bufferSize), '\0');
    ini_gets(nullptr, key.c_str(), "default", again.data(), bufferSize, path);
    FUZZ_CHECK(std::strcmp(again.c_str(), buffer) == 0);
  }
  for (int i = 0; i < 4 && bufferSize > 0; ++i) {
    const int s = ini_getsection(i, buffer, bufferSize, path);
    FUZZ_CHECK(s >= 0 && s < bufferSize);
    const int k = ini_getkey(section.c_str(), i, buffer, bufferSize, path);
    FUZZ_CHECK(k >= 0 && k < bufferSize);
  }
  FUZZ_CHECK(storage[static_cast<size_t>(bufferSize)] == '\x7f');
  ini_getl(section.c_str(), key.c_str(), -1, path);
  fuzz::readEntries(path);
  return 0;
}
