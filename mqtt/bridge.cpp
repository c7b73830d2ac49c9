#include "bridge.h"

#include "common/cli.h"
#include "common/json.h"
#include "convert.h"
#include "link.h"
#include "xap/text.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace xapmqtt {

namespace {

constexpr int kBackoffMax = 16;       // seconds between attempts, at most
constexpr int kConnectTimeout = 15;   // seconds for an attempt to complete
constexpr int kSyncTimeout = 5;       // seconds for the read-back, at most
constexpr int kRestoredGrace = 10;    // seconds added for a source read back
constexpr int kLogEvery = 60;         // seconds between repeated err lines
constexpr int kReportsPerSecond = 10;
constexpr size_t kRetainedWarnings = 1000;  // topics warned about, at most
constexpr const char *kOnline = "online";
constexpr const char *kOffline = "offline";

bool startsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The address of a topic PREFIX + LEVEL + suffix, or false.
bool addressIn(const std::string &topic, const std::string &prefix,
               std::string_view suffix, std::string *address) {
  if (!startsWith(topic, prefix) || !endsWith(topic, suffix) ||
      topic.size() <= prefix.size() + suffix.size())
    return false;
  return addressFromLevel(
      std::string_view(topic).substr(prefix.size(),
                                     topic.size() - prefix.size() - suffix.size()),
      address);
}

const char *errorText(int rc) {
  if (rc == MOSQ_ERR_KEEPALIVE) return "keep-alive time-out: the broker did not answer";
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

Bridge::Bridge(const Settings &settings)
    : settings_(settings),
      base_(settings.prefix + "/" + settings.bridgeId),
      names_{base_, settings.bridgeId, settings.discoveryPrefix} {}

Bridge::~Bridge() {
  if (listener_ != nullptr) xapDelSocketListener(listener_);
  if (client_ != nullptr) mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

bool Bridge::start() {
  mosquitto_lib_init();
  client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
  if (client_ == nullptr) {
    xapLogErrno(XAP_LOG_ERR, "mosquitto_new");
    return false;
  }
  // Linked sites wait on each other's datagrams: they go out at once,
  // not when the broker acknowledges the last ones.
  if (link_ != nullptr) mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(client_, onConnect);
  mosquitto_disconnect_callback_set(client_, onDisconnect);
  mosquitto_message_callback_set(client_, onMessage);
  mosquitto_publish_callback_set(client_, onPublish);
  const std::string status = base_ + "/status";
  int rc = mosquitto_will_set(client_, status.c_str(),
                              static_cast<int>(std::strlen(kOffline)), kOffline,
                              1, true);
  if (rc == MOSQ_ERR_SUCCESS && !settings_.user.empty())
    rc = mosquitto_username_pw_set(
        client_, settings_.user.c_str(),
        settings_.password.empty() ? nullptr : settings_.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && !settings_.caFile.empty())
    rc = mosquitto_tls_set(
        client_, settings_.caFile.c_str(), nullptr,
        settings_.certFile.empty() ? nullptr : settings_.certFile.c_str(),
        settings_.keyFile.empty() ? nullptr : settings_.keyFile.c_str(), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    xapLog(XAP_LOG_ERR, "MQTT client set-up: %s", mosquitto_strerror(rc));
    return false;
  }
  xapAddTimeoutAction(onTimer, 1, this);
  connect();
  return true;
}

void Bridge::stop() {
  if (client_ == nullptr || state_ != State::Connected) return;
  const std::string status = base_ + "/status";
  mosquitto_publish(client_, nullptr, status.c_str(),
                    static_cast<int>(std::strlen(kOffline)), kOffline, 1, true);
  mosquitto_disconnect(client_);
  // The last bytes go out with a few bounded writes.
  for (int i = 0; i < 10 && mosquitto_want_write(client_); ++i)
    if (mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) break;
  state_ = State::Waiting;
}

// ---------------------------------------------------------------------------
// Connection life

void Bridge::connect() {
  attemptStarted_ = std::time(nullptr);
  // connect_async resolves the host name (blocking, as the resolver does)
  // and starts a non-blocking TCP connect; the loop completes it.
  const int rc = mosquitto_connect_async(client_, settings_.brokerHost.c_str(),
                                         settings_.brokerPort,
                                         settings_.keepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    state_ = State::Connecting;  // so that lost() counts the attempt
    lost(errorText(rc));
    return;
  }
  state_ = State::Connecting;
  xapLog(XAP_LOG_INF, "Connecting to broker %s:%d",
         settings_.brokerHost.c_str(), settings_.brokerPort);
  syncSocket();
}

// The broker hands over the retained topics of a subscription before it
// reads the next packet of the connection, so the token published after
// the subscriptions comes back after them.
void Bridge::connected() {
  state_ = State::Syncing;
  xapLog(XAP_LOG_INF, "Reading back what the broker keeps");
  const std::string send = base_ + "/send";
  const std::string commands = base_ + "/src/+/set";
  mosquitto_subscribe(client_, nullptr, send.c_str(), 0);
  mosquitto_subscribe(client_, nullptr, commands.c_str(), 0);
  if (settings_.discovery) {
    const std::string status = settings_.discoveryPrefix + "/status";
    mosquitto_subscribe(client_, nullptr, status.c_str(), 0);
  }
  for (const char *kept : {"/src/+/status", "/src/+/interval", "/src/+/bsc"}) {
    const std::string filter = base_ + kept;
    mosquitto_subscribe(client_, nullptr, filter.c_str(), 0);
  }
  if (settings_.discovery) {
    const std::string configs = settings_.discoveryPrefix + "/+/" +
                                discoveryId(settings_.bridgeId) + "/+/config";
    mosquitto_subscribe(client_, nullptr, configs.c_str(), 0);
  }
  const std::string sync = base_ + "/sync";
  mosquitto_subscribe(client_, nullptr, sync.c_str(), 0);
  syncToken_ = std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr)) +
               "-" + std::to_string(reinterpret_cast<uintptr_t>(&syncToken_) & 0xFFFF);
  mosquitto_publish(client_, nullptr, sync.c_str(), static_cast<int>(syncToken_.size()),
                    syncToken_.data(), 0, false);
  syncStarted_ = std::time(nullptr);
  syncSocket();
}

// One retained topic of the bridge's own, while syncing. What the bridge
// has heard itself since its start wins over the broker's copy.
void Bridge::readBack(const std::string &topic, const std::string &payload) {
  const std::string src = base_ + "/src/";
  std::string address;
  if (addressIn(topic, src, "/status", &address)) {
    // Read back again after a reconnection, a source keeps its time.
    if ((payload != kOnline && payload != kOffline) || sources_.count(address) != 0) return;
    Source *state = trackSource(address);
    if (state == nullptr) return;
    state->online = payload == kOnline;
    state->lastSeen = std::time(nullptr) + kRestoredGrace;
  } else if (addressIn(topic, src, "/interval", &address)) {
    long seconds = 0;
    if (!xap::readNumber(payload.c_str(), 1, 86399, &seconds)) return;
    Source *state = trackSource(address);
    if (state != nullptr && !state->heard) state->interval = static_cast<int>(seconds);
  } else if (addressIn(topic, src, "/bsc", &address)) {
    trackEndpoint(address);
  } else if (settings_.discovery && endsWith(topic, "/config")) {
    readBackConfig(topic, payload);
  }
}

// A discovery config of this bridge: its state topic names the endpoint,
// its topic the component. Of two configs for one endpoint (an earlier
// bridge's fault) the kind heard since the start stays, else the one that
// is not binary; the other is cleared once the read-back is done.
void Bridge::readBackConfig(const std::string &topic, const std::string &payload) {
  if (payload.empty()) return;
  const auto config = nlohmann::json::parse(payload, nullptr, false);
  if (!config.is_object() || !config.contains("state_topic") ||
      !config["state_topic"].is_string())
    return;
  std::string address;
  if (!addressIn(config["state_topic"].get<std::string>(), base_ + "/src/", "/bsc",
                 &address))
    return;
  const size_t start = settings_.discoveryPrefix.size() + 1;
  const std::string component = topic.substr(start, topic.find('/', start) - start);
  const auto level = config.find("value_template");
  const EndpointKind kind = kindOf(
      component, component == "light" ||
                     (level != config.end() && level->is_string() &&
                      level->get<std::string>().find("level") != std::string::npos));
  if (kind == EndpointKind::Unknown) return;
  Endpoint *endpoint = trackEndpoint(address);
  if (endpoint == nullptr) return;
  if (endpoint->kind == EndpointKind::Unknown) {
    endpoint->kind = kind;
    return;
  }
  const std::string known = discoveryTopic(names_, address, endpoint->kind);
  if (endpoint->kind == kind || known == topic) return;
  if (!endpoint->heard && isBinary(endpoint->kind) && !isBinary(kind)) {
    staleConfigs_.push_back(known);
    endpoint->kind = kind;
  } else {
    staleConfigs_.push_back(topic);
  }
}

// The read-back is complete (or took too long): everything known is
// published again, and what waited follows.
void Bridge::synced() {
  if (state_ != State::Syncing) return;
  for (const char *kept : {"/src/+/status", "/src/+/interval", "/src/+/bsc", "/sync"}) {
    const std::string filter = base_ + kept;
    mosquitto_unsubscribe(client_, nullptr, filter.c_str());
  }
  if (settings_.discovery) {
    const std::string configs = settings_.discoveryPrefix + "/+/" +
                                discoveryId(settings_.bridgeId) + "/+/config";
    mosquitto_unsubscribe(client_, nullptr, configs.c_str());
  }
  state_ = State::Connected;
  backoff_ = 1;
  awayLogged_ = 0;
  xapLog(XAP_LOG_NTC, "Connected to broker %s:%d (%zu sources, %zu endpoints known)",
         settings_.brokerHost.c_str(), settings_.brokerPort, sources_.size(),
         endpoints_.size());
  for (const std::string &topic : staleConfigs_) {
    xapLog(XAP_LOG_INF, "Cleared the config %s of an endpoint known otherwise",
           logText(topic).c_str());
    publish(topic, "", true);
  }
  staleConfigs_.clear();
  if (link_ != nullptr) link_->connected();
  publishState();
  if (dropped_ > 0) {
    if (dropped_ != droppedPublished_)
      xapLog(XAP_LOG_NTC, "Dropped %lu messages while the broker was away",
             dropped_ - droppedPublished_);
    publish(base_ + "/dropped", std::to_string(dropped_), true);
    droppedPublished_ = dropped_;
  }
  droppingLogged_ = false;
  // A connection lost meanwhile leaves the rest queued for the next one.
  while (!queue_.empty() && state_ == State::Connected) {
    const Pending &next = queue_.front();
    const Sent sent =
        publish(next.topic, next.payload, next.retain, !next.retain, next.qos);
    if (sent == Sent::Away) break;
    if (sent == Sent::Full && !next.retain) ++dropped_;
    queue_.pop_front();
  }
}

// Everything retained that the bridge keeps: its own status, the sources'
// availability and intervals, the configs and the counts beyond the bounds.
void Bridge::publishState() {
  resync_ = false;
  publish(base_ + "/status", kOnline, true);
  for (const auto &[source, state] : sources_) publishAvailability(source, state);
  publishConfigs();
  if (refusedSources_ + refusedEndpoints_ > 0) {
    const nlohmann::ordered_json refused = {{"sources", refusedSources_},
                                            {"endpoints", refusedEndpoints_}};
    publish(base_ + "/refused", xaptools::jsonText(refused), true);
  }
}

void Bridge::lost(const char *why) {
  if (state_ == State::Waiting) return;
  const bool wasConnected = state_ == State::Connected || state_ == State::Syncing;
  state_ = State::Waiting;
  const time_t now = std::time(nullptr);
  nextAttempt_ = now + backoff_;
  // The first failure of an outage at err, then once a minute; the
  // attempts between at inf.
  const int level =
      wasConnected || awayLogged_ == 0 || now - awayLogged_ >= kLogEvery ? XAP_LOG_ERR
                                                                         : XAP_LOG_INF;
  if (level == XAP_LOG_ERR) awayLogged_ = now;
  if (wasConnected)
    xapLog(level, "Broker connection lost (%s); retrying in %d s", why, backoff_);
  else
    xapLog(level, "Cannot connect to broker %s:%d (%s); retrying in %d s",
           settings_.brokerHost.c_str(), settings_.brokerPort, why, backoff_);
  // What libmosquitto had not written is gone with the connection: the
  // stream's share is counted, the retained topics are published again
  // after the next read-back.
  for (const auto &[mid, stream] : unwritten_)
    if (stream) ++dropped_;
  unwritten_.clear();
  unwrittenStream_ = 0;
  backoff_ = backoff_ * 2 > kBackoffMax ? kBackoffMax : backoff_ * 2;
  syncSocket();
}

// The listener follows the library's socket, which changes with every
// connection and is closed by the library when one fails.
void Bridge::syncSocket() {
  const int fd = client_ != nullptr ? mosquitto_socket(client_) : -1;
  if (listener_ != nullptr && listener_->fd != fd) {
    xapDelSocketListener(listener_);
    listener_ = nullptr;
  }
  if (fd >= 0 && listener_ == nullptr) {
    listener_ = xapAddSocketListener(fd, onSocket, this);
    if (listener_ == nullptr) {
      mosquitto_disconnect(client_);
      lost("socket not watched");
      return;
    }
  }
  if (listener_ != nullptr)
    xapSetSocketListenerWrite(listener_, mosquitto_want_write(client_));
}

void Bridge::onSocket(int, void *userData) {
  auto *self = static_cast<Bridge *>(userData);
  const int ready = self->listener_ != nullptr ? self->listener_->ready : 0;
  int rc = MOSQ_ERR_SUCCESS;
  if (ready & XAP_READY_READ) rc = mosquitto_loop_read(self->client_, 1);
  if (rc == MOSQ_ERR_SUCCESS && (ready & XAP_READY_WRITE))
    rc = mosquitto_loop_write(self->client_, 1);
  if (rc != MOSQ_ERR_SUCCESS)
    self->lost(errorText(rc));
  else
    self->syncSocket();
}

void Bridge::onTimer(int, void *userData) {
  static_cast<Bridge *>(userData)->housekeeping();
}

void Bridge::housekeeping() {
  const time_t now = std::time(nullptr);
  // The query waits for the first heartbeat to reach the hub, so that
  // the answers are relayed to the bridge.
  if (++ticks_ == 3 && settings_.discovery)
    // ">" reaches every address without a sub-address, ">:>" every one with.
    for (const char *target : {">", ">:>"}) sendQuery(target);
  reportLimits(now);
  if (state_ == State::Waiting) {
    if (now >= nextAttempt_) connect();
  } else {
    const int rc = mosquitto_loop_misc(client_);
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(errorText(rc));
    } else if (state_ == State::Connecting &&
               now - attemptStarted_ > kConnectTimeout) {
      mosquitto_disconnect(client_);
      lost("no answer");
    } else if (state_ == State::Syncing && now - syncStarted_ > kSyncTimeout) {
      xapLog(XAP_LOG_WRN, "The broker's retained topics did not all come back in %d s",
             kSyncTimeout);
      synced();
    } else {
      syncSocket();
    }
  }
  // Once the broker has caught up.
  if (state_ == State::Connected && unwrittenStream_ <= settings_.queue / 2) {
    if (resync_ && unwritten_.size() <= static_cast<size_t>(settings_.queue / 2))
      publishState();
    if (dropped_ != droppedPublished_) {
      xapLog(XAP_LOG_NTC, "Dropped %lu messages while the broker was slow",
             dropped_ - droppedPublished_);
      publish(base_ + "/dropped", std::to_string(dropped_), true);
      droppedPublished_ = dropped_;
      droppingLogged_ = false;
    }
  }
  // A source is offline when two of its intervals pass without a
  // heartbeat.
  for (auto &[address, source] : sources_) {
    if (source.online && now - source.lastSeen > 2L * source.interval) {
      source.online = false;
      xapLog(XAP_LOG_INF, "%s fell silent", logText(address).c_str());
      publishAvailability(address, source);
    }
  }
}

void Bridge::onConnect(mosquitto *, void *userData, int rc) {
  auto *self = static_cast<Bridge *>(userData);
  if (rc == 0) {
    self->connected();
  } else {
    xapLog(XAP_LOG_ERR, "The broker refused the connection: %s",
           mosquitto_connack_string(rc));
    self->awayLogged_ = std::time(nullptr);
    mosquitto_disconnect(self->client_);
    self->lost(mosquitto_connack_string(rc));
  }
}

void Bridge::onDisconnect(mosquitto *, void *userData, int rc) {
  auto *self = static_cast<Bridge *>(userData);
  if (rc != 0) self->lost(errorText(rc));
}

void Bridge::onPublish(mosquitto *, void *userData, int mid) {
  auto *self = static_cast<Bridge *>(userData);
  const auto found = self->unwritten_.find(mid);
  if (found == self->unwritten_.end()) {
    // Written within mosquitto_publish, or from an earlier connection.
    if (self->publishing_) self->writtenEarly_.push_back(mid);
    return;
  }
  if (found->second) --self->unwrittenStream_;
  self->unwritten_.erase(found);
}

// ---------------------------------------------------------------------------
// Publishing

// The stream may have settings_.queue messages unwritten; the retained
// topics as many more as a full publication of the state takes.
Bridge::Sent Bridge::publish(const std::string &topic, const std::string &payload,
                             bool retain, bool stream, int qos) {
  if (state_ != State::Connected) return Sent::Away;
  const size_t bound = static_cast<size_t>(settings_.queue) +
                       2 * static_cast<size_t>(settings_.maxSources) +
                       static_cast<size_t>(settings_.maxEndpoints) + 16;
  if ((stream && unwrittenStream_ >= settings_.queue) || unwritten_.size() >= bound) {
    if (!stream) resync_ = true;
    return Sent::Full;
  }
  int mid = 0;
  publishing_ = true;
  const int rc = mosquitto_publish(client_, &mid, topic.c_str(),
                                   static_cast<int>(payload.size()),
                                   payload.data(), retain ? 1 : qos, retain);
  publishing_ = false;
  bool written = false;
  for (const int early : writtenEarly_) written = written || early == mid;
  writtenEarly_.clear();
  if (rc != MOSQ_ERR_SUCCESS) {
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
      lost(errorText(rc));
    } else {
      xapLog(XAP_LOG_ERR, "Publishing on %s: %s", logText(topic).c_str(),
             mosquitto_strerror(rc));
    }
    return Sent::Away;
  }
  // QoS 0 may be written within the call, before the id is known here.
  if (written) return Sent::Written;
  unwritten_.emplace(mid, stream);
  if (stream) ++unwrittenStream_;
  if (listener_ != nullptr)
    xapSetSocketListenerWrite(listener_, mosquitto_want_write(client_));
  return Sent::Written;
}

// Messages wait in the queue while the broker is away; beyond it, and
// beyond the unwritten bound while it is slow, they are counted and
// dropped.
Bridge::Outcome Bridge::publishMessage(const std::string &topic,
                                       const std::string &payload, int qos) {
  const Sent sent = publish(topic, payload, false, true, qos);
  if (sent == Sent::Written) return Outcome::Sent;
  if (sent == Sent::Away && queue_.size() < static_cast<size_t>(settings_.queue)) {
    queue_.push_back(Pending{topic, payload, false, qos});
    return Outcome::Queued;
  }
  ++dropped_;
  if (!droppingLogged_) {
    if (sent == Sent::Away)
      xapLog(XAP_LOG_NTC, "Broker away and %d messages queued: dropping messages",
             settings_.queue);
    else
      xapLog(XAP_LOG_NTC, "Broker slow and %d messages unwritten: dropping messages",
             settings_.queue);
    droppingLogged_ = true;
  }
  return Outcome::Dropped;
}

bool Bridge::publishRetained(const std::string &topic, const std::string &payload) {
  return publish(topic, payload, true) == Sent::Written;
}

void Bridge::subscribe(const std::string &filter, int qos) {
  if (state_ == State::Connected)
    mosquitto_subscribe(client_, nullptr, filter.c_str(), qos);
}

void Bridge::publishAvailability(const std::string &source, const Source &state) {
  const std::string topic = base_ + "/src/" + topicLevel(source);
  publish(topic + "/interval", std::to_string(state.interval), true);
  publish(topic + "/status", state.online ? kOnline : kOffline, true);
}

// ---------------------------------------------------------------------------
// xAP to MQTT

void Bridge::onXap() {
  ParsedMessage &message = gXAP->lastMessage;
  const bool heartbeat = xapGetTypeF(&message) == MSG_TYPE_HEARTBEAT;
  const char *header = heartbeat ? "xap-hbeat" : "xap-header";
  const char *source = xapGetValueF(&message, header, "source");
  const std::string address = source != nullptr ? source : "";
  const std::string level = source != nullptr ? topicLevel(address) : "";
  publishMessage(source != nullptr ? base_ + "/src/" + level
                                   : base_ + "/nosource",
                 xaptools::jsonText(xaptools::messageToJson(message)));
  if (!heartbeat) {
    bsc(message);
    return;
  }
  if (source == nullptr) return;

  const char *msgClass = xapGetValueF(&message, header, "class");
  const bool stopping =
      msgClass != nullptr && xap::equalsNoCase(msgClass, "xap-hbeat.stop");
  Source *state = trackSource(address);
  if (state == nullptr) return;
  const bool first = !state->heard;
  state->heard = true;
  state->lastSeen = std::time(nullptr);
  const int before = state->interval;
  if (const char *interval = xapGetValueF(&message, header, "interval")) {
    const long seconds = xap::leadingNumber(interval);
    state->interval = seconds > 0 && seconds < 86400 ? static_cast<int>(seconds)
                                                     : XAP_HEARTBEAT_SECS;
  }
  if (state->online == !stopping && !first && before == state->interval) return;
  if (state->online != !stopping)
    xapLog(XAP_LOG_INF, "%s is %s", logText(address).c_str(),
           stopping ? kOffline : kOnline);
  state->online = !stopping;
  publishAvailability(address, *state);
}

// A new source or endpoint while there is room; null (and counted)
// beyond the bound.
Bridge::Source *Bridge::trackSource(const std::string &address) {
  const auto found = sources_.find(address);
  if (found != sources_.end()) return &found->second;
  if (sources_.size() >= static_cast<size_t>(settings_.maxSources)) {
    ++refusedSources_;
    return nullptr;
  }
  return &sources_[address];
}

Bridge::Endpoint *Bridge::trackEndpoint(const std::string &address) {
  const auto found = endpoints_.find(address);
  if (found != endpoints_.end()) return &found->second;
  if (endpoints_.size() >= static_cast<size_t>(settings_.maxEndpoints)) {
    ++refusedEndpoints_;
    return nullptr;
  }
  return &endpoints_[address];
}

// One err line a minute while sources or endpoints are refused, and the
// retained count beside it; and the count of reports suppressed.
void Bridge::reportLimits(time_t now) {
  if (reportsSuppressed_ > 0 && now != reportSecond_) {
    xapLog(XAP_LOG_ERR, "Suppressed %lu more refused messages", reportsSuppressed_);
    reportsSuppressed_ = 0;
  }
  const unsigned long refused = refusedSources_ + refusedEndpoints_;
  if (refused == refusedLogged_ || now - limitsLogged_ < kLogEvery) return;
  xapLog(XAP_LOG_ERR,
         "Not tracked beyond the bounds: %lu heartbeats of new sources (at most %d), "
         "%lu messages of new endpoints (at most %d)",
         refusedSources_, settings_.maxSources, refusedEndpoints_,
         settings_.maxEndpoints);
  const nlohmann::ordered_json counts = {{"sources", refusedSources_},
                                         {"endpoints", refusedEndpoints_}};
  if (publish(base_ + "/refused", xaptools::jsonText(counts), true) == Sent::Written) {
    refusedLogged_ = refused;
    limitsLogged_ = now;
  }
}

// ---------------------------------------------------------------------------
// MQTT to xAP

void Bridge::onMessage(mosquitto *, void *userData, const mosquitto_message *m) {
  auto *self = static_cast<Bridge *>(userData);
  if (self->link_ != nullptr && self->link_->take(*m)) return;
  const std::string payload(static_cast<const char *>(m->payload),
                            m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0);
  const std::string topic = m->topic;
  if (self->state_ == State::Syncing) {
    if (topic == self->base_ + "/sync") {
      if (payload == self->syncToken_) self->synced();
      return;
    }
    if (m->retain) self->readBack(topic, payload);
  }
  self->command(topic, payload, m->retain);
}

void Bridge::command(const std::string &topic, const std::string &payload,
                     bool retained) {
  if (settings_.discovery && topic == settings_.discoveryPrefix + "/status") {
    // Home Assistant has started again and forgotten what it was told.
    if (payload == kOnline) publishConfigs();
    return;
  }
  const Identity id{xapGetUID(), xapGetSource()};
  const std::string src = base_ + "/src/";
  const bool send = topic == base_ + "/send";
  if (!send && !(startsWith(topic, src) && topic.size() > src.size() + 4 &&
                 endsWith(topic, "/set")))
    return;  // not one of ours
  // An empty payload clears a retained command (the broker passes it on
  // without the retain flag); it is no command itself.
  if (payload.empty()) return;
  // A retained command would be sent again at every subscription: only
  // what is published now is sent.
  if (retained) {
    if (retainedWarned_.size() < kRetainedWarnings && retainedWarned_.insert(topic).second)
      xapLog(XAP_LOG_WRN, "Not sending the retained command on %s", logText(topic).c_str());
    report(topic, "a retained command is not sent: publish commands without the "
                  "retain flag");
    return;
  }
  ShortMessage result;
  std::string target;
  if (send) {
    result = shortFromSendJson(payload, id);
  } else {
    const std::string level = topic.substr(src.size(), topic.size() - src.size() - 4);
    if (!addressFromLevel(level, &target)) {
      result.error = "the topic level '" + level + "' is not an escaped address";
    } else {
      const auto endpoint = endpoints_.find(target);
      result = shortFromCommandJson(
          target, payload, id, endpoint != endpoints_.end() ? endpoint->second.range : 0);
    }
  }
  if (!result.ok) {
    report(topic, result.error);
    return;
  }
  std::unique_ptr<char, decltype(&std::free)> message(
      fillShortXap(result.text.c_str()), &std::free);
  if (message == nullptr) {
    report(topic, "the message could not be completed");
    return;
  }
  if (xapSend(message.get()) != 0) {
    report(topic, "the message could not be sent");
    return;
  }
  if (!send && endpoints_.find(target) == endpoints_.end())
    xapLog(XAP_LOG_INF, "Sent the command on %s to %s, not heard yet",
           logText(topic).c_str(), logText(target).c_str());
}

// ---------------------------------------------------------------------------
// BSC endpoints and their discovery configs


// What an endpoint is comes from what describes it fully: an .info, or
// an event with a level or a text. An event with a state alone makes an
// unknown endpoint a binary one and asks it for its .info, but never
// changes one that is known.
void Bridge::bsc(ParsedMessage &message) {
  BscStatus status;
  if (!bscStatus(message, &status)) return;
  Endpoint *endpoint = trackEndpoint(status.address);
  if (endpoint == nullptr) return;
  endpoint->heard = true;
  const std::string level =
      status.state.contains("level") ? status.state["level"].get<std::string>() : "";
  if (const size_t slash = level.find('/'); slash != std::string::npos)
    endpoint->range = std::strtof(level.c_str() + slash + 1, nullptr);
  // The state waits with the messages while the broker is away or read
  // back, as far as the queue has room.
  const std::string stateTopic = base_ + "/src/" + topicLevel(status.address) + "/bsc";
  if (publish(stateTopic, xaptools::jsonText(status.state), true) == Sent::Away &&
      queue_.size() < static_cast<size_t>(settings_.queue))
    queue_.push_back(Pending{stateTopic, xaptools::jsonText(status.state), true});
  if (!settings_.discovery) return;
  const EndpointKind kind = status.kind;
  const char *msgClass = xapGetValueF(&message, "xap-header", "class");
  const bool full = (msgClass != nullptr && xap::equalsNoCase(msgClass, "xapbsc.info")) ||
                    status.state.contains("level") || status.state.contains("text");
  if (endpoint->kind == kind || (endpoint->kind != EndpointKind::Unknown && !full))
    return;
  if (!full && !endpoint->queried) {
    endpoint->queried = true;
    sendQuery(status.address.c_str());
  }
  // The endpoint as it was is gone: its entity goes with it, in the same
  // step as the new one comes.
  if (endpoint->kind != EndpointKind::Unknown) {
    const std::string old = discoveryTopic(names_, status.address, endpoint->kind);
    if (old != discoveryTopic(names_, status.address, kind)) publish(old, "", true);
  }
  endpoint->kind = kind;
  xapLog(XAP_LOG_INF, "Discovered %s as %s", logText(status.address).c_str(),
         componentOf(kind));
  publishConfig(status.address, kind);
}

void Bridge::publishConfig(const std::string &address, EndpointKind kind) {
  publish(discoveryTopic(names_, address, kind),
          xaptools::jsonText(discoveryConfig(names_, address, kind)), true);
}

void Bridge::publishConfigs() {
  if (!settings_.discovery) return;
  for (const auto &[address, endpoint] : endpoints_)
    if (endpoint.kind != EndpointKind::Unknown) publishConfig(address, endpoint.kind);
}

void Bridge::sendQuery(const char *target) {
  const std::string query = std::string("xap-header\n{\nclass=xAPBSC.query\ntarget=") +
                            target + "\n}\nrequest\n{\n}\n";
  std::unique_ptr<char, decltype(&std::free)> message(fillShortXap(query.c_str()),
                                                      &std::free);
  if (message != nullptr) xapSend(message.get());
}

// Limited, so that a flood of bad input floods neither the log nor the
// error topic: what is beyond the limit is counted in reportLimits.
void Bridge::report(const std::string &topic, const std::string &error) {
  const time_t now = std::time(nullptr);
  if (now != reportSecond_) {
    reportSecond_ = now;
    reportsThisSecond_ = 0;
  }
  if (++reportsThisSecond_ > kReportsPerSecond) {
    ++reportsSuppressed_;
    return;
  }
  xapLog(XAP_LOG_ERR, "Refused the message on %s: %s", logText(topic).c_str(),
         logText(error).c_str());
  const nlohmann::ordered_json report = {{"topic", topic}, {"error", error}};
  // Refused while the bridge reads back (a retained command): it waits
  // with the messages.
  if (publish(base_ + "/error", xaptools::jsonText(report), false) == Sent::Away &&
      state_ == State::Syncing && queue_.size() < static_cast<size_t>(settings_.queue))
    queue_.push_back(Pending{base_ + "/error", xaptools::jsonText(report)});
}

}  // namespace xapmqtt
