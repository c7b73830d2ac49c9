#include "log_lines.h"

#include "xap/text.h"

#include <algorithm>

namespace xapmqtt {

std::string logText(std::string_view text, size_t limit) {
  // An escape is at most four bytes for one.
  std::string safe(std::min(text.size(), limit) * 4 + 4, '\0');
  xap::BoundedText out(safe.data(), safe.size());
  out.putEscaped(text, limit);
  safe.resize(out.length());
  return safe;
}

}  // namespace xapmqtt
