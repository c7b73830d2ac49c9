#include "link.h"

#include "common/json.h"
#include "convert.h"
#include "hop.h"
#include "xap/datagrams.h"
#include "xap/xap.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

namespace xapmqtt {

namespace {

using namespace std::chrono_literals;

// What this bridge broadcast comes back through its hub within
// milliseconds; what lasts longer is not its own echo.
constexpr auto kEchoWindow = 2s;
constexpr int kCountersEvery = 60;  // seconds between the counters' log lines

uint64_t hashOf(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// A run number no earlier start of this bridge is likely to have had.
uint64_t newRun() {
  std::random_device device;
  uint64_t run = 0;
  while (run == 0) run = (uint64_t{device()} << 32) ^ device();
  return run;
}

// An empty list means no restriction, so it matches every value.
bool matchesAny(const std::vector<std::string> &patterns, const std::string &value) {
  if (patterns.empty()) return true;
  for (const std::string &pattern : patterns)
    if (xapFilterAddrSubaddress(pattern.c_str(), value.c_str()) == 1) return true;
  return false;
}

}  // namespace

Link::Link(const LinkSettings &settings, Connection &connection)
    : settings_(settings),
      connection_(connection),
      topics_(connection.topics()),
      ownTopic_(topics_.raw()),
      stamp_{newRun(), 0} {}

Link::~Link() {
  if (taking_) xapSetDatagramCallback(nullptr, nullptr, nullptr);
}

bool Link::start() {
  // Sites wait on each other's datagrams; MQTT 5 for the subscription
  // that leaves out the bridge's own.
  connection_.serveEagerly(!settings_.mqtt311);
  if (xapSetDatagramCallback(onDatagram, onDatagrams, this) != 0) return false;
  taking_ = true;
  timer_.reset(xapAddTimeoutAction(onTimer, 1, this));
  if (!timer_) {
    xapLog(XAP_LOG_ERR, "Out of memory");
    return false;
  }
  xapLog(XAP_LOG_NTC, "Linking sites on %s, at most %d hops", topics_.rawFilter().c_str(),
         settings_.maxHops);
  return true;
}

void Link::connected() {
  // On MQTT 5 without this bridge's own datagrams.
  connection_.subscribe(topics_.rawFilter(), 1, true);
  xapLog(XAP_LOG_INF, "Linked over MQTT %s", connection_.mqtt5() ? "5" : "3.1.1");
  askOtherSites();
  changed_ = true;  // a new broker may not hold them
  publishCounters();
}

// The devices of the other sites, announced here without waiting for each
// to speak: a BSC query to every address, for the other sites alone (this
// site's own devices are heard here already). Their bridges broadcast it,
// their devices answer, and the answers come back as any datagram does.
void Link::askOtherSites() {
  for (const char *target : {">", ">:>"}) {
    std::unique_ptr<char, decltype(&std::free)> query(
        fillShortXap(shortBscQuery(target).c_str()), &std::free);
    if (query != nullptr && passes(query.get())) publish(query.get());
  }
}

void Link::stop() {
  // Forces a last publication even when nothing has changed since the previous one.
  changed_ = true;
  publishCounters();
}

// Each datagram the endpoint receives, its bytes before the parse. One
// this bridge broadcast goes no further: the bridge of its own site
// publishes it, as JSON too.
int Link::onDatagram(const char *bytes, int length, void *userData) {
  auto *self = static_cast<Link *>(userData);
  if (length <= 0) return 1;
  return self->publishLocal(std::string_view(bytes, static_cast<size_t>(length))) ? 1 : 0;
}

// Around the datagrams of one wake-up: their publications, raw and JSON,
// held for one write.
void Link::onDatagrams(int begin, void *userData) {
  auto *self = static_cast<Link *>(userData);
  if (begin != 0)
    self->corked_.emplace(self->connection_);
  else
    self->corked_.reset();
}

void Link::onTimer(int, void *userData) {
  auto *self = static_cast<Link *>(userData);
  self->publishCounters();
  if (++self->ticks_ % kCountersEvery != 0) return;
  const Counters &c = self->counters_;
  xapLog(XAP_LOG_INF,
         "Link: published %lu, broadcast %lu, over the hop limit %lu, "
         "duplicates %lu, lost %lu, refused %lu, unsent %lu",
         c.published, c.broadcast, c.hopLimit, c.duplicates, c.lost, c.refused, c.unsent);
}

nlohmann::ordered_json Link::countersJson() const {
  return {{"published", counters_.published}, {"broadcast", counters_.broadcast},
          {"hop_limit", counters_.hopLimit},  {"duplicates", counters_.duplicates},
          {"lost", counters_.lost},           {"refused", counters_.refused},
          {"unsent", counters_.unsent}};
}

void Link::publishCounters() {
  if (!changed_) return;
  if (connection_.publishRetained(topics_.linkCounters(),
                                  xaptools::jsonText(countersJson())))
    changed_ = false;
}

bool Link::passes(std::string_view datagram) const {
  if (settings_.classes.empty() && settings_.sources.empty()) return true;
  const DatagramHeader header = readHeader(datagram);
  return matchesAny(settings_.classes, header.msgClass) &&
         matchesAny(settings_.sources, header.source);
}

bool Link::publishLocal(std::string_view datagram) {
  // Its own broadcast, back through the hub: the bytes it sent, with the
  // hop it gave them, which is above 1. A device's datagram has hop 1, so
  // a device that repeats what came from another site is never taken for
  // the echo.
  if (echoes_.removeOne(hashOf(datagram), RecentSet::Clock::now())) return false;
  if (passes(datagram)) publish(datagram);
  return true;
}

void Link::publish(std::string_view datagram) {
  ++stamp_.number;
  switch (connection_.publishMessage(ownTopic_, stampedPayload(stamp_, datagram), 1)) {
    case Connection::Outcome::Sent:
    case Connection::Outcome::Queued: ++counters_.published; break;
    case Connection::Outcome::Dropped: ++counters_.lost; break;
  }
  changed_ = true;
}

bool Link::claim(const mosquitto_message &message) {
  const std::string_view topic = message.topic;
  std::string_view publisher;
  if (!topics_.rawPublisher(topic, &publisher)) return false;
  if (topic == ownTopic_) return true;  // its own, back from an MQTT 3.1.1 broker
  const std::string_view payload(
      static_cast<const char *>(message.payload),
      message.payloadlen > 0 ? static_cast<size_t>(message.payloadlen) : 0);
  Stamp stamp;
  std::string_view datagram;
  const bool stamped = readStampedPayload(payload, &stamp, &datagram);
  // A retained one would come again at every subscription.
  if (message.retain) {
    xapLog(XAP_LOG_WRN, "Retained message on %s not broadcast", message.topic);
    ++counters_.refused;
  } else if (stamped && !seen_.firstCopy(publisher, stamp)) {
    // Another copy of a publication: a second broker path, or QoS 1
    // delivering it again.
    ++counters_.duplicates;
  } else {
    inject(publisher, datagram);
  }
  changed_ = true;
  return true;
}

void Link::inject(std::string_view publisher, std::string_view datagram) {
  const auto now = RecentSet::Clock::now();
  const DatagramHeader header = readHeader(datagram);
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
  const std::string next = withHop(datagram, header, header.hop + 1);
  if (next.size() > XAP_DATA_LEN - 1) {
    ++counters_.refused;
    return;
  }
  echoes_.add(hashOf(next), kEchoWindow, now);
  broadcast(next);
}

void Link::broadcast(std::string datagram) {
  waiting_.push_back(std::move(datagram));
  if (batching_ == 0 || waiting_.size() >= kBatchMax) flush();
}

// The waiting datagrams in as few calls as the kernel takes them; each
// that fails is counted, and the rest go on.
void Link::flush() {
  mmsghdr messages[kBatchMax] = {};
  iovec parts[kBatchMax] = {};
  const size_t count = waiting_.size();
  for (size_t i = 0; i < count; ++i) {
    parts[i] = {waiting_[i].data(), waiting_[i].size()};
    messages[i].msg_hdr.msg_name = &gXAP->broadcastAddr;
    messages[i].msg_hdr.msg_namelen = sizeof gXAP->broadcastAddr;
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const unsigned failed =
      xap::sendEach(gXAP->broadcastSocket, messages, static_cast<unsigned>(count));
  if (failed > 0)
    xapLogErrno(XAP_LOG_ERR, "Broadcasting: %u of %zu datagrams not sent", failed, count);
  counters_.broadcast += count - failed;
  counters_.unsent += failed;
  waiting_.clear();
}

void Link::readsBegin() { ++batching_; }

void Link::readsEnd() {
  if (--batching_ == 0) flush();
}

}  // namespace xapmqtt
