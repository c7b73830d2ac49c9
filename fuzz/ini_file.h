// A scratch INI file per fuzzing process, in a memory file system, for the
// INI targets: written from the input before each run, removed at exit.
#ifndef XAP_FUZZ_INI_FILE_H
#define XAP_FUZZ_INI_FILE_H

#include <cstddef>
#include <string>

namespace fuzz {

// The scratch file's path; the directory is made on first use.
const char *iniPath();
// Replaces the scratch file by exactly these bytes.
void writeIni(const std::string &content);
// Removes the scratch file (and the writer's temporary file).
void removeIni();
// The scratch file's bytes; "" when there is none.
std::string readIni();
bool iniExists();

// Takes the text up to the first line feed off the front of input, and
// the line feed with it; all of input when there is none.
inline std::string take(std::string &input) {
  const size_t end = input.find('\n');
  std::string field = input.substr(0, end);
  input.erase(0, end == std::string::npos ? input.size() : end + 1);
  return field;
}

}  // namespace fuzz

#endif  // XAP_FUZZ_INI_FILE_H
