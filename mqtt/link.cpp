#include "link.h"

#include "common/json.h"
#include "hop.h"
#include "xap/xap.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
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
  if (timer_ != nullptr) xapDelTimeoutAction(timer_);
  if (listener_ != nullptr) {
    // The receive socket back to the runtime's own listener.
    xapDelSocketListener(listener_);
    xapAddSocketListener(gXAP->listenSocket, handleXapPacket, nullptr);
  }
}

// The link's own listener in place of the runtime's, which the runtime
// removes through its interface, as a tool that reads the datagrams
// itself does.
bool Link::start() {
  SocketListener *runtime = xapFindSocketListenerByFD(gXAP->listenSocket);
  if (runtime == nullptr) {
    xapLog(XAP_LOG_ERR, "No receive listener to link");
    return false;
  }
  xapDelSocketListener(runtime);
  listener_ = xapAddSocketListener(gXAP->listenSocket, onReceive, this);
  if (listener_ == nullptr) {
    xapAddSocketListener(gXAP->listenSocket, handleXapPacket, nullptr);
    xapLog(XAP_LOG_ERR, "Out of memory");
    return false;
  }
  timer_ = xapAddTimeoutAction(onTimer, 1, this);
  if (timer_ == nullptr) {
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
  changed_ = true;  // a new broker may not hold them
  publishCounters();
}

void Link::stop() {
  changed_ = true;
  publishCounters();
}

// The endpoint's receive handler: every datagram waiting (bounded) in
// one call; when more than one came, their publications are held for one
// write.
void Link::onReceive(int fd, void *userData) {
  auto *self = static_cast<Link *>(userData);
  if (self->inbox_ == nullptr) {
    self->inbox_ = std::make_unique<Inbox>();
    for (size_t i = 0; i < kBatchMax; ++i) {
      Inbox &inbox = *self->inbox_;
      inbox.parts[i] = {inbox.bytes[i], sizeof inbox.bytes[i]};
      inbox.headers[i].msg_hdr.msg_iov = &inbox.parts[i];
      inbox.headers[i].msg_hdr.msg_iovlen = 1;
    }
  }
  Inbox &inbox = *self->inbox_;
  const int count = recvmmsg(fd, inbox.headers, kBatchMax, MSG_DONTWAIT, nullptr);
  if (count <= 0) {
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      xapLogErrno(XAP_LOG_ERR, "recvfrom");
    return;
  }
  if (count == 1) {
    self->receive(std::string_view(inbox.bytes[0], inbox.headers[0].msg_len));
    return;
  }
  const Connection::Held held(self->connection_);
  for (int i = 0; i < count; ++i)
    self->receive(std::string_view(inbox.bytes[i], inbox.headers[i].msg_len));
}

// One datagram, its bytes taken before the parse, as the runtime's own
// handler reads it. A datagram this bridge broadcast goes no further: the
// bridge of its own site publishes it, as JSON too.
void Link::receive(std::string_view datagram) {
  if (datagram.empty()) return;
  ParsedMessage &message = gXAP->lastMessage;
  std::memcpy(message.raw, datagram.data(), datagram.size());
  message.raw[datagram.size()] = '\0';
  message.rawLength = static_cast<int32_t>(datagram.size());
  xapLog(XAP_LOG_DBG, "Rx xAP packet\n%s", message.raw);
  if (heard(datagram) && gXAP->filterActions != nullptr) {
    parseMsg();
    filterDispatch();
  }
}

void Link::onTimer(int, void *userData) {
  auto *self = static_cast<Link *>(userData);
  self->publishCounters();
  if (++self->ticks_ % kCountersEvery != 0) return;
  const Counters &c = self->counters_;
  xapLog(XAP_LOG_INF,
         "Link: published %lu, broadcast %lu, over the hop limit %lu, "
         "duplicates %lu, lost %lu, refused %lu",
         c.published, c.broadcast, c.hopLimit, c.duplicates, c.lost, c.refused);
}

nlohmann::ordered_json Link::countersJson() const {
  return {{"published", counters_.published}, {"broadcast", counters_.broadcast},
          {"hop_limit", counters_.hopLimit},  {"duplicates", counters_.duplicates},
          {"lost", counters_.lost},           {"refused", counters_.refused}};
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

bool Link::heard(std::string_view datagram) {
  // Its own broadcast, back through the hub: the bytes it sent, with the
  // hop it gave them, which is above 1. A device's datagram has hop 1, so
  // a device that repeats what came from another site is never taken for
  // the echo.
  if (echoes_.take(hashOf(datagram), RecentSet::Clock::now())) return false;
  if (!passes(datagram)) return true;
  ++stamp_.number;
  switch (connection_.publishMessage(ownTopic_, stampedPayload(stamp_, datagram), 1)) {
    case Connection::Outcome::Sent:
    case Connection::Outcome::Queued: ++counters_.published; break;
    case Connection::Outcome::Dropped: ++counters_.lost; break;
  }
  changed_ = true;
  return true;
}

bool Link::take(const mosquitto_message &message) {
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
  broadcast(next, publisher);
}

void Link::broadcast(std::string datagram, std::string_view publisher) {
  if (batching_ > 0) {
    waiting_.push_back(std::move(datagram));
    if (waiting_.size() >= kBatchMax) flush();
    return;
  }
  if (sendto(gXAP->broadcastSocket, datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr *>(&gXAP->broadcastAddr),
             sizeof gXAP->broadcastAddr) < 0) {
    xapLogErrno(XAP_LOG_ERR, "Broadcasting a datagram from %.*s",
                static_cast<int>(publisher.size()), publisher.data());
    return;
  }
  ++counters_.broadcast;
}

// The waiting datagrams in as few calls as the kernel takes them.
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
  size_t sent = 0;
  for (size_t calls = 0; sent < count && calls < kBatchMax; ++calls) {
    const int n = sendmmsg(gXAP->broadcastSocket, messages + sent,
                           static_cast<unsigned>(count - sent), 0);
    if (n <= 0) {
      xapLogErrno(XAP_LOG_ERR, "Broadcasting %zu datagrams", count - sent);
      break;
    }
    sent += static_cast<size_t>(n);
  }
  counters_.broadcast += sent;
  waiting_.clear();
}

void Link::readsBegin() { ++batching_; }

void Link::readsEnd() {
  if (--batching_ == 0) flush();
}

}  // namespace xapmqtt
