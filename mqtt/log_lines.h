// What the bridge's log lines share: how often a repeated err line is
// written, and how a text from the network is written into one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace xapmqtt {

inline constexpr int kLogEvery = 60;  // seconds between repeated err lines

// The text with every byte below 0x20, 0x7F and above as an escape (\n,
// \r, \t, \\ for the backslash itself, else \xHH), cut after limit
// bytes of input with "..." added: safe to write into one log line.
std::string logText(std::string_view text, size_t limit = 200);

}  // namespace xapmqtt
