/*
 * Finds the hop value in a datagram's header block and puts another number in its place, leaving
 * the other bytes as they are. readHeader parses a copy laid out from the datagram's first byte,
 * so the offset it takes there holds for the datagram too. withHop cuts by that offset and length
 * unchecked: it needs the header of the same datagram, with a hop other than 0.
 */
#include "hop.h"

#include "xap/fields.h"
#include "xap/xap.h"

#include <cstring>

namespace xapmqtt {

DatagramHeader readHeader(std::string_view datagram) {
  DatagramHeader header;
  if (datagram.size() > XAP_DATA_LEN - 1) return header;
  ParsedMessage copy;
  std::memcpy(copy.raw, datagram.data(), datagram.size());
  copy.raw[datagram.size()] = '\0';
  copy.rawLength = static_cast<int32_t>(datagram.size());
  if (parseMsgF(&copy) == 0) return header;
  const char *block = copy.elements[0].section;
  auto value = [&](const char *key) {
    const char *found = xapGetValueF(&copy, block, key);
    return found == XAP_FILTER_ANY ? nullptr : found;
  };
  if (const char *cls = value("class")) header.msgClass = cls;
  if (const char *source = value("source")) header.source = source;
  xap::readInterval(value("interval"), &header.interval);
  // The hop without the blanks after it, which stay as they are.
  if (const char *hop = value("hop")) {
    std::string digits(hop);
    // A value of blanks alone finds npos, and npos + 1 is 0, so everything is erased.
    digits.erase(digits.find_last_not_of(' ') + 1);
    if (xap::readHop(digits.c_str(), &header.hop)) {
      // The parser keeps values where they are in the text.
      header.hopAt = static_cast<size_t>(hop - copy.raw);
      header.hopLength = digits.size();
    }
  }
  return header;
}

std::string withHop(std::string_view datagram, const DatagramHeader &header, long hop) {
  std::string out(datagram.substr(0, header.hopAt));
  out += std::to_string(hop);
  // The result can be longer than the datagram: 9 to 10 adds a byte.
  out += datagram.substr(header.hopAt + header.hopLength);
  return out;
}

}  // namespace xapmqtt
