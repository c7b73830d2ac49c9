#include "link.h"

#include "bridge.h"
#include "common/cli.h"
#include "common/json.h"
#include "xap/fields.h"
#include "xap/ini.h"
#include "xap/text.h"
#include "xap/xap.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace xapmqtt {

namespace {

using namespace std::chrono_literals;

constexpr const char *kSection = "xap-mqtt";
// A datagram carries no hop above what the link may be set to allow.
constexpr int kHopsMax = static_cast<int>(xap::kHopMax);
// What this bridge broadcast comes back through its hub within
// milliseconds; what lasts longer is not its own echo.
constexpr auto kInjectedWindow = 2s;
// A datagram with the very bytes of one broadcast within this time is
// taken for the same one again: a second broker path, or QoS 1 sending it
// again after a reconnect. A heartbeat's window is at most half its
// interval, so that none of a device's real heartbeats is lost.
constexpr auto kSeenWindow = 10s;
constexpr int kLogEvery = 60;  // seconds between the counters' log lines

uint64_t hashOf(std::string_view bytes) {
  return std::hash<std::string_view>{}(bytes);
}

uint64_t hashOf(std::string_view publisher, std::string_view bytes) {
  const uint64_t h = hashOf(publisher);
  return hashOf(bytes) ^ (h + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// What the link reads of a datagram's header block, from a parsed copy.
struct Header {
  size_t hopAt = 0;       // the offset of the hop value in the bytes
  size_t hopLength = 0;
  long hop = 0;           // 0: no usable hop
  long interval = 0;      // a heartbeat's, else 0
  std::string msgClass;
  std::string source;
};

Header readHeader(std::string_view datagram) {
  Header header;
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
    digits.erase(digits.find_last_not_of(' ') + 1);
    if (xap::readHop(digits.c_str(), &header.hop)) {
      // The parser keeps values where they are in the text.
      header.hopAt = static_cast<size_t>(hop - copy.raw);
      header.hopLength = digits.size();
    }
  }
  return header;
}

std::string withHop(std::string_view datagram, const Header &header, long hop) {
  std::string out(datagram.substr(0, header.hopAt));
  out += std::to_string(hop);
  out += datagram.substr(header.hopAt + header.hopLength);
  return out;
}

bool matchesAny(const std::vector<std::string> &patterns, const std::string &value) {
  if (patterns.empty()) return true;
  for (const std::string &pattern : patterns)
    if (xapFilterAddrSubaddress(pattern.c_str(), value.c_str()) == 1) return true;
  return false;
}

// A list of patterns in an INI value: separated by spaces or commas.
std::vector<std::string> splitPatterns(const std::string &text) {
  std::vector<std::string> patterns;
  std::string current;
  for (const char c : text + ' ') {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!current.empty()) patterns.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return patterns;
}

std::string iniText(const char *key, const std::string &file) {
  char buffer[512];
  ini_gets(kSection, key, "", buffer, sizeof buffer, file.c_str());
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

bool linkOption(int c, const char *arg, LinkArguments *given) {
  switch (c) {
    case kOptLink:
      given->link = true;
      return true;
    case kOptMaxHops:
      given->maxHops =
          static_cast<int>(xaptools::parseNumber("maximum hop count", arg, 1, kHopsMax));
      return true;
    case kOptLinkClass:
    case kOptLinkSource:
      if (!xaptools::isVisibleText(arg))
        xaptools::badArguments(std::string("the pattern '") + arg +
                               "' must be visible characters without spaces");
      (c == kOptLinkClass ? given->classes : given->sources).push_back(arg);
      return true;
    default:
      return false;
  }
}

void applyLinkArguments(const LinkArguments &given, LinkSettings *settings) {
  if (given.link) settings->enabled = true;
  if (given.maxHops > 0) settings->maxHops = given.maxHops;
  if (!given.classes.empty()) settings->classes = given.classes;
  if (!given.sources.empty()) settings->sources = given.sources;
}

void readLinkIni(const std::string &file, LinkSettings *settings) {
  const std::string link = xap::lowerCase(iniText("link", file));
  if (link == "yes" || link == "true" || link == "on" || link == "1") {
    settings->enabled = true;
  } else if (!link.empty() && link != "no" && link != "false" && link != "off" &&
             link != "0") {
    xapLog(XAP_LOG_ERR, "Bad link '%s' in %s: yes or no expected", link.c_str(),
           file.c_str());
    std::exit(xaptools::kCannotStart);
  }
  const long hops = ini_getl(kSection, "max_hops", settings->maxHops, file.c_str());
  if (hops < 1 || hops > kHopsMax) {
    xapLog(XAP_LOG_ERR, "Bad max_hops %ld in %s: 1 to %d expected", hops,
           file.c_str(), kHopsMax);
    std::exit(xaptools::kCannotStart);
  }
  settings->maxHops = static_cast<int>(hops);
  const std::vector<std::string> classes = splitPatterns(iniText("link_class", file));
  const std::vector<std::string> sources = splitPatterns(iniText("link_source", file));
  if (!classes.empty()) settings->classes = classes;
  if (!sources.empty()) settings->sources = sources;
}

bool nextHop(std::string_view datagram, std::string *out, int *hop) {
  const Header header = readHeader(datagram);
  if (header.hop == 0) return false;
  *out = withHop(datagram, header, header.hop + 1);
  *hop = static_cast<int>(header.hop + 1);
  return true;
}

// ---------------------------------------------------------------------------
// Recent datagrams

void RecentSet::expire(Clock::time_point now) {
  while (!order_.empty() &&
         (order_.front().expires <= now || order_.size() > kMax)) {
    const auto found = keys_.find(order_.front().key);
    if (found != keys_.end()) {
      Seen &seen = found->second;
      if (--seen.entries <= 0)
        keys_.erase(found);
      else
        seen.available = std::min(seen.available, seen.entries);
    }
    order_.pop_front();
  }
}

void RecentSet::add(uint64_t key, Clock::duration window, Clock::time_point now) {
  order_.push_back(Entry{now + window, key});
  Seen &seen = keys_[key];
  ++seen.entries;
  ++seen.available;
  seen.expires = std::max(seen.expires, now + window);
  expire(now);
}

bool RecentSet::contains(uint64_t key, Clock::time_point now) {
  expire(now);
  const auto found = keys_.find(key);
  return found != keys_.end() && found->second.available > 0 &&
         found->second.expires > now;
}

bool RecentSet::take(uint64_t key, Clock::time_point now) {
  if (!contains(key, now)) return false;
  --keys_[key].available;
  return true;
}

// ---------------------------------------------------------------------------
// The link

Link::Link(const LinkSettings &settings, Bridge &bridge, const std::string &prefix,
           const std::string &bridgeId)
    : settings_(settings),
      bridge_(bridge),
      prefix_(prefix),
      ownTopic_(prefix + "/" + bridgeId + "/raw"),
      countersTopic_(prefix + "/" + bridgeId + "/link") {}

bool Link::start() {
  SocketListener *listener = xapFindSocketListenerByFD(gXAP->listenSocket);
  if (listener == nullptr) {
    xapLog(XAP_LOG_ERR, "No receive listener to link");
    return false;
  }
  listener->callback = onReceive;
  listener->userData = this;
  if (xapAddTimeoutAction(onTimer, 1, this) == nullptr) {
    xapLog(XAP_LOG_ERR, "Out of memory");
    return false;
  }
  xapLog(XAP_LOG_NTC, "Linking sites on %s/+/raw, at most %d hops", prefix_.c_str(),
         settings_.maxHops);
  return true;
}

void Link::connected() {
  bridge_.subscribe(prefix_ + "/+/raw", 1);
  changed_ = true;  // a new broker may not hold them
  publishCounters();
}

void Link::stop() {
  changed_ = true;
  publishCounters();
}

// The endpoint's receive handler, with the bytes taken before the parse.
// A datagram this bridge broadcast goes no further: the bridge of its own
// site publishes it, as JSON too.
void Link::onReceive(int, void *userData) {
  if (readXapData() <= 0) return;
  const ParsedMessage &message = gXAP->lastMessage;
  if (!static_cast<Link *>(userData)->heard(
          std::string_view(message.raw, static_cast<size_t>(message.rawLength))))
    return;
  if (gXAP->filterActions != nullptr) {
    parseMsg();
    filterDispatch();
  }
}

void Link::onTimer(int, void *userData) {
  auto *self = static_cast<Link *>(userData);
  self->publishCounters();
  if (++self->ticks_ % kLogEvery != 0) return;
  const Counters &c = self->counters_;
  xapLog(XAP_LOG_INF,
         "Link: published %lu, broadcast %lu, over the hop limit %lu, "
         "duplicates %lu, lost %lu, refused %lu",
         c.published, c.broadcast, c.hopLimit, c.duplicates, c.lost, c.refused);
}

void Link::publishCounters() {
  if (!changed_) return;
  const nlohmann::ordered_json counters = {
      {"published", counters_.published}, {"broadcast", counters_.broadcast},
      {"hop_limit", counters_.hopLimit},   {"duplicates", counters_.duplicates},
      {"lost", counters_.lost},            {"refused", counters_.refused}};
  if (bridge_.publishRetained(countersTopic_, xaptools::jsonText(counters)))
    changed_ = false;
}

bool Link::passes(std::string_view datagram) const {
  if (settings_.classes.empty() && settings_.sources.empty()) return true;
  const Header header = readHeader(datagram);
  return matchesAny(settings_.classes, header.msgClass) &&
         matchesAny(settings_.sources, header.source);
}

bool Link::heard(std::string_view datagram) {
  // Its own broadcast, back through the hub.
  if (injected_.take(hashOf(datagram), RecentSet::Clock::now())) return false;
  if (!passes(datagram)) return true;
  switch (bridge_.publishMessage(ownTopic_, std::string(datagram), 1)) {
    case Bridge::Outcome::Sent:
    case Bridge::Outcome::Queued:
      ++counters_.published;
      break;
    case Bridge::Outcome::Dropped:
      ++counters_.lost;
      break;
  }
  changed_ = true;
  return true;
}

bool Link::take(const mosquitto_message &message) {
  const std::string_view topic = message.topic;
  constexpr std::string_view kRaw = "/raw";
  if (topic.size() <= prefix_.size() + 1 + kRaw.size() ||
      topic.substr(0, prefix_.size()) != prefix_ || topic[prefix_.size()] != '/' ||
      topic.substr(topic.size() - kRaw.size()) != kRaw)
    return false;
  const std::string_view publisher = topic.substr(
      prefix_.size() + 1, topic.size() - prefix_.size() - 1 - kRaw.size());
  if (publisher.find('/') != std::string_view::npos) return false;
  if (topic == ownTopic_) return true;  // its own, back from the broker
  const std::string_view datagram(static_cast<const char *>(message.payload),
                                  message.payloadlen > 0
                                      ? static_cast<size_t>(message.payloadlen)
                                      : 0);
  // A retained one would come again at every subscription.
  if (message.retain) {
    xapLog(XAP_LOG_WRN, "Retained message on %s not broadcast", message.topic);
    ++counters_.refused;
  } else {
    inject(publisher, datagram);
  }
  changed_ = true;
  return true;
}

void Link::inject(std::string_view publisher, std::string_view datagram) {
  const auto now = RecentSet::Clock::now();
  const Header header = readHeader(datagram);
  if (header.hop == 0) {
    xapLog(XAP_LOG_DBG, "No hop in a datagram from %.*s, not broadcast",
           static_cast<int>(publisher.size()), publisher.data());
    ++counters_.refused;
    return;
  }
  if (header.hop + 1 > settings_.maxHops) {
    xapLog(XAP_LOG_DBG, "Hop %ld from %.*s above the limit, not broadcast",
           header.hop + 1, static_cast<int>(publisher.size()), publisher.data());
    ++counters_.hopLimit;
    return;
  }
  const uint64_t key = hashOf(publisher, datagram);
  if (seen_.contains(key, now)) {
    ++counters_.duplicates;
    return;
  }
  const std::string next = withHop(datagram, header, header.hop + 1);
  if (next.size() > XAP_DATA_LEN - 1) {
    ++counters_.refused;
    return;
  }
  auto window = std::chrono::duration_cast<RecentSet::Clock::duration>(kSeenWindow);
  if (header.interval > 0)
    window = std::min(window, std::chrono::duration_cast<RecentSet::Clock::duration>(
                                  std::chrono::milliseconds(header.interval * 500)));
  seen_.add(key, window, now);
  injected_.add(hashOf(next), kInjectedWindow, now);
  if (sendto(gXAP->broadcastSocket, next.data(), next.size(), 0,
             reinterpret_cast<const sockaddr *>(&gXAP->broadcastAddr),
             sizeof gXAP->broadcastAddr) < 0) {
    xapLogErrno(XAP_LOG_ERR, "Broadcasting a datagram from %.*s",
                static_cast<int>(publisher.size()), publisher.data());
    return;
  }
  ++counters_.broadcast;
}

}  // namespace xapmqtt
