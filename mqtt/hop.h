// A datagram's header block as the link reads it, and the hop rewrite:
// the only bytes of a datagram that a linked bridge changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace xapmqtt {

// What the link reads of a datagram's header block, from a parsed copy.
struct DatagramHeader {
  size_t hopAt = 0;       // the offset of the hop value in the bytes
  size_t hopLength = 0;
  long hop = 0;           // 0: no usable hop
  long interval = 0;      // a heartbeat's, else 0
  std::string msgClass;
  std::string source;
};

// The header block of a datagram; a datagram that does not parse, or is
// longer than a datagram may be, gives the empty header (hop 0).
DatagramHeader readHeader(std::string_view datagram);

// The datagram with its hop (at header's place) replaced by hop.
std::string withHop(std::string_view datagram, const DatagramHeader &header, long hop);

}  // namespace xapmqtt
