#include "listen-devices.h"

#include "xap/fields.h"
#include "xap/text.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace xaptools {

namespace {

const char *valueOr(ParsedMessage *msg, const char *block, const char *key) {
  const char *value = xapGetValueF(msg, block, key);
  return value != nullptr ? value : "";
}

}  // namespace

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
  const char *block = isHeartbeat ? "xap-hbeat" : "xap-header";
  const char *source = xapGetValueF(msg, block, "source");
  if (source == nullptr || *source == '\0') return true;  // not a device's

  Device &device = devices_[xap::lowerCase(source)];
  const Device before = device;
  const bool isNew = device.source.empty();
  device.source = source;
  device.lastSeen = now;
  if (const char *uid = xapGetValueF(msg, block, "uid")) device.uid = uid;
  device.lastClass = valueOr(msg, block, "class");
  long hop = 1;
  xap::readHop(valueOr(msg, block, "hop"), &hop);
  device.hop = static_cast<int>(hop);
  if (isHeartbeat) {
    device.lastHeartbeat = now;
    if (long interval = 0; xap::readInterval(valueOr(msg, block, "interval"), &interval))
      device.interval = static_cast<int>(interval);
    device.state = xap::equalsNoCase(device.lastClass, "xap-hbeat.stop") ? State::kStopped
                                                                         : State::kAlive;
  }
  if (terminal_) return draw(now);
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
      if (!terminal_ && !line(device, wall)) return false;
    }
  }
  return !terminal_ || draw(now);
}

bool DeviceView::line(const Device &device, const std::string &wall) {
  // A device of this network keeps the line it always had.
  const std::string hop = device.hop > 1 ? " hop=" + std::to_string(device.hop) : "";
  // No interval known yet: "-", as in the table.
  const std::string interval =
      device.interval > 0 ? std::to_string(device.interval) : "-";
  std::fprintf(out_, "%s %s %s %s %s %s%s\n", wall.c_str(), device.source.c_str(),
               device.uid.empty() ? "-" : device.uid.c_str(), interval.c_str(),
               device.lastClass.empty() ? "-" : device.lastClass.c_str(),
               stateName(device.state), hop.c_str());
  return std::fflush(out_) == 0 && std::ferror(out_) == 0;
}

bool DeviceView::draw(long now) {
  constexpr size_t kColumns = 7;
  struct Row {
    std::string cells[kColumns];
  };
  std::vector<Row> rows;
  rows.push_back({{"SOURCE", "UID", "INTERVAL", "LAST CLASS", "LAST SEEN",
                   "STATE", "HOP"}});
  for (const auto &[key, d] : devices_) {
    rows.push_back({{d.source, d.uid.empty() ? "-" : d.uid,
                     d.interval > 0 ? std::to_string(d.interval) + "s" : "-",
                     d.lastClass.empty() ? "-" : d.lastClass,
                     std::to_string(now - d.lastSeen) + "s ago",
                     stateName(d.state), std::to_string(d.hop)}});
  }
  size_t width[kColumns] = {};
  for (const Row &row : rows)
    for (size_t i = 0; i < kColumns; ++i)
      width[i] = std::max(width[i], row.cells[i].size());
  // Home, clear, then the table: the whole screen is drawn anew each time.
  std::string screen = "\x1b[H\x1b[2J";
  screen += "xAP devices heard: " + std::to_string(devices_.size()) + "\n\n";
  for (const Row &row : rows) {
    for (size_t i = 0; i < kColumns; ++i) {
      screen += row.cells[i];
      if (i + 1 < kColumns)
        screen += std::string(width[i] - row.cells[i].size() + 2, ' ');
    }
    screen += "\n";
  }
  std::fputs(screen.c_str(), out_);
  return std::fflush(out_) == 0 && std::ferror(out_) == 0;
}

}  // namespace xaptools
