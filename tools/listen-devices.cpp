/*
 * Keeps a record of the xAP devices and endpoints heard and shows it as text lines, JSON lines or
 * a table redrawn on the screen. Each message goes to heard(), which files it under its
 * lower-cased source address, lets readEndpointValue take the values out of a BSC status, and then
 * redraws the table or prints a line if something shown has changed. tick() has to be called from
 * time to time, as only it notices heartbeats that stay away. Both must get their time from one
 * clock, and both return false only when writing the output failed.
 */
#include "listen-devices.h"

#include "common/bsc_blocks.h"
#include "common/json.h"
#include "xap/fields.h"
#include "xap/text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace xaptools {

namespace {

using Json = nlohmann::ordered_json;

const char *valueOr(ParsedMessage *msg, const char *block, const char *key) {
  // The result is assigned to std::string members, which must not be given a null pointer, so a
  // missing value becomes an empty one.
  const char *value = xapGetValueF(msg, block, key);
  return value != nullptr ? value : "";
}

// A unit as shown: degrees with their sign, anything else of at most 16
// visible ASCII characters as given, else none.
std::string shownUnit(const char *unit) {
  const std::string_view text = unit != nullptr ? unit : "";
  bool visible = !text.empty() && text.size() <= 16;
  // Holds whether char is signed or not: a byte from 0x80 up fails the first comparison as a
  // negative number or the second as a large one.
  for (const char c : text) visible = visible && c > ' ' && c < 0x7F;
  if (!visible) return "";
  if (xap::equalsNoCase(text, "C")) return "\u00B0C";
  if (xap::equalsNoCase(text, "F")) return "\u00B0F";
  return std::string(text);
}

// A share of 0 to 1 as a percentage, to a tenth where it is not whole.
std::string percent(double share) {
  // Rounds before the format is chosen, so both agree: 0.5 gives 50 and "50%", a third gives 33.3
  // and "33.3%", and 0.9999 gives "100%" rather than "100.0%".
  const double tenths = std::round(share * 1000) / 10;
  char text[32];
  std::snprintf(text, sizeof text, tenths == std::floor(tenths) ? "%.0f%%" : "%.1f%%",
                tenths);
  return text;
}

// A measured value (Unit= or Kind= beside it, of an input) comes from
// this project's devices as the text of its number, Text=21.5 or Text=?
// while unknown, and from older ones as a plain Level=21.5: either way it
// is the endpoint's level. True when the text is such a value.
bool textIsReading(const StatusBlocks &blocks) {
  const char *value = blocks.anyText();
  // One output block anywhere in the message, a level of its own, or neither unit nor kind makes
  // the text an ordinary one. With Unit=C, Text=21.5 is a reading and Text=open is not.
  if (blocks.output || blocks.level.value != nullptr || value == nullptr ||
      (blocks.unit.value == nullptr && blocks.kind.value == nullptr))
    return false;
  xap::Level read;
  return std::string_view(value) == "?" ||
         (xap::readLevel(value, &read) && read.form == xap::LevelForm::Plain);
}

}  // namespace

// Joins the parts that are present: state "on" with a share of 0.5 gives "on 50%", a reading of
// 21.5 with its unit gives the number and the unit without the state.
std::string EndpointValue::shown() const {
  if (!any) return "-";
  std::vector<std::string> parts;
  if (hasState && !reading) parts.push_back(state);
  if (hasLevel) {
    if (level == "?")
      parts.emplace_back("?");
    else if (share >= 0)
      parts.push_back(percent(share));
    else
      parts.push_back(unit.empty() ? level : level + " " + unit);
  }
  // Quoting as JSON escapes line breaks and control characters, so a text cannot break the line or
  // the table. A "?" stays bare for the comparison below, which also holds for an empty list and
  // therefore tests for that separately.
  if (hasText) parts.push_back(text == "?" ? text : jsonText(Json(text)));
  // A value not known is one "?", whichever parts say so.
  if (std::all_of(parts.begin(), parts.end(),
                  [](const std::string &p) { return p == "?"; }))
    return parts.empty() ? "-" : "?";
  std::string joined;
  for (const std::string &part : parts) joined += (joined.empty() ? "" : " ") + part;
  return joined;
}

// On false *value is untouched, so an endpoint keeps its last known value through messages that
// carry none. heard() relies on this and ignores the result.
bool readEndpointValue(const ParsedMessage &message, EndpointValue *value) {
  if (!isBscStatus(message)) return false;
  const StatusBlocks blocks(message);
  const char *state = blocks.state.value;
  const char *level = blocks.level.value;
  const char *text = blocks.anyText();
  EndpointValue read;
  read.unit = shownUnit(blocks.unit.value);
  if (blocks.kind.value != nullptr) read.kind = blocks.kind.value;
  const bool measured =
      !blocks.output && (blocks.unit.value != nullptr || blocks.kind.value != nullptr);
  // The text moves over to level and is cleared, so the code below parses it as a level and does
  // not show it a second time as text.
  if (textIsReading(blocks)) {
    read.reading = true;
    level = text;
    text = nullptr;
  }
  if (state != nullptr) {
    read.hasState = true;
    // Lower case makes "On" and "on" equal, so a mere change of case does not count as a new value
    // in heard().
    read.state = std::string_view(state) == "?" ? "?" : xap::lowerCase(state);
  }
  xap::Level got;
  double range = 0;
  if (level != nullptr && xap::readLevel(level, &got)) {
    read.hasLevel = true;
    read.level = level;
    // Only a level that is not plain gets a share. A plain one keeps its own text, and beside a
    // unit or kind it is marked as a reading.
    if (got.form != xap::LevelForm::Plain)
      read.share = got.share();
    else if (measured)
      read.reading = true;  // an older device's measured value
  } else if (level != nullptr && xap::readUnknownLevel(level, &range)) {
    // Whatever range came with the unknown level is dropped; only the "?" is kept.
    read.hasLevel = true;
    read.level.assign(1, '?');
  }
  if (text != nullptr) {
    read.hasText = true;
    read.text = text;
  }
  read.any = read.hasState || read.hasLevel || read.hasText;
  if (!read.any) return false;
  *value = std::move(read);
  return true;
}

const char *DeviceView::stateName(State state) {
  switch (state) {
    case State::kAlive: return "alive";
    case State::kStopped: return "stopped";
    case State::kExpired: return "expired";
    case State::kNone: break;
  }
  return "-";
}

bool DeviceView::heard(ParsedMessage *msg, long now, const std::string &wall) {
  const bool isHeartbeat = xapGetTypeF(msg) == MSG_TYPE_HEARTBEAT;
  // A heartbeat carries its source, UID, class and hop in its own block, where other messages have
  // them in xap-header.
  const char *block = isHeartbeat ? "xap-hbeat" : "xap-header";
  const char *source = xapGetValueF(msg, block, "source");
  // Returns true because false would tell the caller that the output has failed.
  if (source == nullptr || *source == '\0') return true;  // not a device's

  // An endpoint's source is its device's and its name after the colon.
  const std::string_view whole = source;
  const size_t colon = whole.find(':');
  // "acme.relays.board:rf.1" splits into the device acme.relays.board and its endpoint rf.1. With
  // nothing before or after the colon the whole source counts as a device.
  const bool isEndpoint =
      colon != std::string_view::npos && colon > 0 && colon + 1 < whole.size();
  const std::string address(isEndpoint ? whole.substr(0, colon) : whole);

  // Creates the entry when the address is new. An empty source marks such an entry, as a stored
  // address is never empty, so isNew must be read before source is set.
  Device &device = devices_[xap::lowerCase(address)];
  const Device before = device;
  const bool isNew = device.source.empty();
  // The device's own messages decide how its address is spelled; an endpoint's message does so
  // only when it is the first one heard.
  if (isNew || !isEndpoint) device.source = address;
  device.lastSeen = now;
  long hop = 1;
  xap::readHop(valueOr(msg, block, "hop"), &hop);

  // An endpoint's message renews the device's lastSeen but leaves its UID, class, hop and
  // heartbeat state alone.
  if (isEndpoint) {
    ShownEndpoint &endpoint = device.endpoints[xap::lowerCase(whole.substr(colon + 1))];
    const ShownEndpoint was = endpoint;
    const bool isNewEndpoint = endpoint.source.empty();
    endpoint.source = source;
    endpoint.lastSeen = now;
    endpoint.uid = valueOr(msg, block, "uid");
    endpoint.lastClass = valueOr(msg, block, "class");
    endpoint.hop = static_cast<int>(hop);
    readEndpointValue(*msg, &endpoint.value);
    if (form_ == Form::kTable) return draw(now);
    // A device first heard through an endpoint gets its own line before the endpoint's, with "-"
    // or null for what is not known yet.
    if (isNew && !line(device, wall)) return false;
    // The class is left out: an xAPBSC.event that repeats the value of the last xAPBSC.info prints
    // nothing.
    const bool changed = isNewEndpoint || was.uid != endpoint.uid ||
                         was.value != endpoint.value || was.hop != endpoint.hop;
    return !changed || line(endpoint, wall);
  }

  // A message without a UID keeps the known one, while class and hop below are replaced each time.
  if (const char *uid = xapGetValueF(msg, block, "uid")) device.uid = uid;
  device.lastClass = valueOr(msg, block, "class");
  device.hop = static_cast<int>(hop);
  if (isHeartbeat) {
    device.lastHeartbeat = now;
    if (long interval = 0; xap::readInterval(valueOr(msg, block, "interval"), &interval))
      device.interval = static_cast<int>(interval);
    // Every heartbeat class but the stop one counts as alive, so a stopped or expired device comes
    // back with its next heartbeat.
    device.state = xap::equalsNoCase(device.lastClass, "xap-hbeat.stop") ? State::kStopped
                                                                         : State::kAlive;
  }
  if (form_ == Form::kTable) return draw(now);
  // Unlike for endpoints the class counts here, so a device that alternates between two classes
  // prints a line at each switch.
  const bool changed = isNew || before.uid != device.uid ||
                       before.interval != device.interval ||
                       before.lastClass != device.lastClass ||
                       before.state != device.state || before.hop != device.hop;
  return !changed || line(device, wall);
}

bool DeviceView::tick(long now, const std::string &wall) {
  for (auto &[key, device] : devices_) {
    // Expired after two intervals without a heartbeat.
    if (device.state == State::kAlive &&
        now - device.lastHeartbeat > 2L * device.interval) {
      device.state = State::kExpired;
      if (form_ != Form::kTable && !line(device, wall)) return false;
    }
  }
  // The table is drawn once, after all states are up to date, and also when none has changed,
  // since the ages in it grow.
  return form_ != Form::kTable || draw(now);
}

// Flushing after each write lets a reader at the end of a pipe see it at once. The stream's error
// flag stays set, so ferror also reports a failure of the print call before it.
bool DeviceView::flushed() { return std::fflush(out_) == 0 && std::ferror(out_) == 0; }

size_t DeviceView::endpointCount() const {
  size_t n = 0;
  for (const auto &[key, device] : devices_) n += device.endpoints.size();
  return n;
}

bool DeviceView::line(const Device &device, const std::string &wall) {
  // What is not known is written as null, so each object has the same keys.
  if (form_ == Form::kJson) {
    const Json object = {
        {"time", wall},
        {"source", device.source},
        {"uid", device.uid.empty() ? Json(nullptr) : Json(device.uid)},
        {"interval", device.interval > 0 ? Json(device.interval) : Json(nullptr)},
        {"class", device.lastClass.empty() ? Json(nullptr) : Json(device.lastClass)},
        {"state",
         device.state == State::kNone ? Json(nullptr) : Json(stateName(device.state))},
        {"hop", device.hop}};
    std::fprintf(out_, "%s\n", jsonText(object).c_str());
    return flushed();
  }
  // A device of this network keeps the line it always had.
  const std::string hop = device.hop > 1 ? " hop=" + std::to_string(device.hop) : "";
  // No interval known yet: "-", as in the table.
  const std::string interval =
      device.interval > 0 ? std::to_string(device.interval) : "-";
  std::fprintf(out_, "%s %s %s %s %s %s%s\n", wall.c_str(), device.source.c_str(),
               device.uid.empty() ? "-" : device.uid.c_str(), interval.c_str(),
               device.lastClass.empty() ? "-" : device.lastClass.c_str(),
               stateName(device.state), hop.c_str());
  return flushed();
}

bool DeviceView::line(const ShownEndpoint &endpoint, const std::string &wall) {
  const EndpointValue &v = endpoint.value;
  if (form_ == Form::kJson) {
    // heard() files an endpoint only when its source has a colon with text on both sides, so the
    // colon is found here.
    const size_t colon = endpoint.source.find(':');
    Json value = Json::object();
    // Null stands for a value the endpoint reported as unknown; a key left out means that it
    // reported none.
    const auto known = [](const std::string &text) {
      return text == "?" ? Json(nullptr) : Json(text);
    };
    if (v.hasState) value["state"] = known(v.state);
    if (v.hasLevel) value["level"] = known(v.level);
    if (v.share >= 0) value["share"] = v.share;
    if (v.hasText) value["text"] = known(v.text);
    if (!v.unit.empty()) value["unit"] = v.unit;
    if (!v.kind.empty()) value["kind"] = v.kind;
    const Json object = {
        {"time", wall},
        {"source", endpoint.source},
        {"device", endpoint.source.substr(0, colon)},
        {"endpoint", endpoint.source.substr(colon + 1)},
        {"uid", endpoint.uid.empty() ? Json(nullptr) : Json(endpoint.uid)},
        {"class", endpoint.lastClass.empty() ? Json(nullptr) : Json(endpoint.lastClass)},
        {"hop", endpoint.hop},
        {"value", v.any ? value : Json(nullptr)},
        {"shown", v.shown()}};
    std::fprintf(out_, "%s\n", jsonText(object).c_str());
    return flushed();
  }
  const std::string hop = endpoint.hop > 1 ? " hop=" + std::to_string(endpoint.hop) : "";
  std::fprintf(out_, "%s %s %s %s %s%s\n", wall.c_str(), endpoint.source.c_str(),
               endpoint.uid.empty() ? "-" : endpoint.uid.c_str(),
               endpoint.lastClass.empty() ? "-" : endpoint.lastClass.c_str(),
               v.shown().c_str(), hop.c_str());
  return flushed();
}

bool DeviceView::draw(long now) {
  constexpr size_t kColumns = 8;
  struct Row {
    std::string cells[kColumns];
  };
  std::vector<Row> rows;
  // The headings are an ordinary row, so they take part in the column widths below.
  rows.push_back({{"SOURCE", "UID", "INTERVAL", "LAST CLASS", "LAST SEEN", "STATE", "HOP",
                   "VALUE"}});
  for (const auto &[key, d] : devices_) {
    rows.push_back({{d.source, d.uid.empty() ? "-" : d.uid,
                     d.interval > 0 ? std::to_string(d.interval) + "s" : "-",
                     d.lastClass.empty() ? "-" : d.lastClass,
                     std::to_string(now - d.lastSeen) + "s ago", stateName(d.state),
                     std::to_string(d.hop), ""}});
    // Its endpoints below it, by the name after the colon.
    for (const auto &[name, e] : d.endpoints) {
      // The source is cut at the colon and indented: "  :rf.1" under its device. INTERVAL and
      // STATE stay blank, as they belong to the device.
      rows.push_back(
          {{"  " + e.source.substr(e.source.find(':')), e.uid.empty() ? "-" : e.uid, "",
            e.lastClass.empty() ? "-" : e.lastClass,
            std::to_string(now - e.lastSeen) + "s ago", "", std::to_string(e.hop),
            e.value.shown()}});
    }
  }
  size_t width[kColumns] = {};
  for (const Row &row : rows)
    for (size_t i = 0; i < kColumns; ++i)
      width[i] = std::max(width[i], row.cells[i].size());
  // Home, clear, then the table: the whole screen is drawn anew each time.
  std::string screen = "\x1b[H\x1b[2J";
  screen += "xAP devices heard: " + std::to_string(devices_.size()) +
            ", endpoints: " + std::to_string(endpointCount()) + "\n\n";
  for (const Row &row : rows) {
    std::string text;
    for (size_t i = 0; i < kColumns; ++i) {
      text += row.cells[i];
      // Two spaces separate the columns. The last one is not padded, so the widths, counted in
      // bytes, do not matter for a degree sign in VALUE.
      if (i + 1 < kColumns) text += std::string(width[i] - row.cells[i].size() + 2, ' ');
    }
    // Removes the padding left at the end of a device's row, whose VALUE is empty.
    text.erase(text.find_last_not_of(' ') + 1);
    screen += text + "\n";
  }
  std::fputs(screen.c_str(), out_);
  return flushed();
}

}  // namespace xaptools
