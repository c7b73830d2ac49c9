#include "bridge.h"

#include "common/json.h"
#include "convert.h"
#include "link.h"

#include <mosquitto.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace xapmqtt {

namespace {

constexpr int kBackoffMax = 16;       // seconds between attempts, at most
constexpr int kConnectTimeout = 15;   // seconds for an attempt to complete
constexpr const char *kOnline = "online";
constexpr const char *kOffline = "offline";

bool startsWith(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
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
    lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    return;
  }
  state_ = State::Connecting;
  xapLog(XAP_LOG_INF, "Connecting to broker %s:%d",
         settings_.brokerHost.c_str(), settings_.brokerPort);
  syncSocket();
}

void Bridge::connected() {
  state_ = State::Connected;
  backoff_ = 1;
  xapLog(XAP_LOG_NTC, "Connected to broker %s:%d", settings_.brokerHost.c_str(),
         settings_.brokerPort);
  const std::string send = base_ + "/send";
  const std::string commands = base_ + "/src/+/set";
  mosquitto_subscribe(client_, nullptr, send.c_str(), 0);
  mosquitto_subscribe(client_, nullptr, commands.c_str(), 0);
  if (settings_.discovery) {
    const std::string status = settings_.discoveryPrefix + "/status";
    mosquitto_subscribe(client_, nullptr, status.c_str(), 0);
  }
  if (link_ != nullptr) link_->connected();
  publish(base_ + "/status", kOnline, true);
  for (const auto &[source, state] : sources_)
    publishAvailability(source, state.online);
  publishConfigs();
  if (dropped_ > 0) {
    xapLog(XAP_LOG_NTC, "Dropped %lu messages while the broker was away", dropped_);
    publish(base_ + "/dropped", std::to_string(dropped_), true);
  }
  droppingLogged_ = false;
  while (!queue_.empty() && state_ == State::Connected) {
    const Pending &next = queue_.front();
    publish(next.topic, next.payload, false, next.qos);
    queue_.pop_front();
  }
}

void Bridge::lost(const char *why) {
  if (state_ == State::Waiting) return;
  const bool wasConnected = state_ == State::Connected;
  state_ = State::Waiting;
  nextAttempt_ = std::time(nullptr) + backoff_;
  if (wasConnected)
    xapLog(XAP_LOG_WRN, "Broker connection lost (%s); retrying in %d s", why,
           backoff_);
  else
    xapLog(XAP_LOG_WRN, "Cannot connect to broker %s:%d (%s); retrying in %d s",
           settings_.brokerHost.c_str(), settings_.brokerPort, why, backoff_);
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
    self->lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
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
  if (++ticks_ == 3 && settings_.discovery) sendQuery();
  if (state_ == State::Waiting) {
    if (now >= nextAttempt_) connect();
  } else {
    const int rc = mosquitto_loop_misc(client_);
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(mosquitto_strerror(rc));
    } else if (state_ == State::Connecting &&
               now - attemptStarted_ > kConnectTimeout) {
      mosquitto_disconnect(client_);
      lost("no answer");
    } else {
      syncSocket();
    }
  }
  // A source is offline when two of its intervals pass without a
  // heartbeat.
  for (auto &[address, source] : sources_) {
    if (source.online && now - source.lastSeen > 2L * source.interval) {
      source.online = false;
      xapLog(XAP_LOG_INF, "%s fell silent", address.c_str());
      publishAvailability(address, false);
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
    mosquitto_disconnect(self->client_);
    self->lost(mosquitto_connack_string(rc));
  }
}

void Bridge::onDisconnect(mosquitto *, void *userData, int rc) {
  auto *self = static_cast<Bridge *>(userData);
  if (rc != 0) self->lost(mosquitto_strerror(rc));
}

// ---------------------------------------------------------------------------
// Publishing

bool Bridge::publish(const std::string &topic, const std::string &payload,
                     bool retain) {
  return publish(topic, payload, retain, retain ? 1 : 0);
}

bool Bridge::publish(const std::string &topic, const std::string &payload,
                     bool retain, int qos) {
  if (state_ != State::Connected) return false;
  const int rc = mosquitto_publish(client_, nullptr, topic.c_str(),
                                   static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
      lost(mosquitto_strerror(rc));
    } else {
      xapLog(XAP_LOG_ERR, "Publishing on %s: %s", topic.c_str(),
             mosquitto_strerror(rc));
    }
    return false;
  }
  return true;
}

// Messages wait in the queue while the broker is away; beyond it they
// are counted and dropped.
Bridge::Outcome Bridge::publishMessage(const std::string &topic,
                                       const std::string &payload, int qos) {
  if (publish(topic, payload, false, qos)) {
    if (listener_ != nullptr)
      xapSetSocketListenerWrite(listener_, mosquitto_want_write(client_));
    return Outcome::Sent;
  }
  if (queue_.size() < static_cast<size_t>(settings_.queue)) {
    queue_.push_back(Pending{topic, payload, qos});
    return Outcome::Queued;
  }
  ++dropped_;
  if (!droppingLogged_) {
    xapLog(XAP_LOG_NTC, "Broker away and %d messages queued: dropping messages",
           settings_.queue);
    droppingLogged_ = true;
  }
  return Outcome::Dropped;
}

void Bridge::subscribe(const std::string &filter, int qos) {
  if (state_ == State::Connected)
    mosquitto_subscribe(client_, nullptr, filter.c_str(), qos);
}

void Bridge::publishAvailability(const std::string &source, bool online) {
  publish(base_ + "/src/" + topicLevel(source) + "/status",
          online ? kOnline : kOffline, true);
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
      msgClass != nullptr && strcasecmp(msgClass, "xap-hbeat.stop") == 0;
  Source &state = sources_[address];
  state.lastSeen = std::time(nullptr);
  if (const char *interval = xapGetValueF(&message, header, "interval")) {
    const long seconds = std::strtol(interval, nullptr, 10);
    state.interval = seconds > 0 && seconds < 86400 ? static_cast<int>(seconds)
                                                    : XAP_HEARTBEAT_SECS;
  }
  if (state.online == !stopping) return;
  state.online = !stopping;
  xapLog(XAP_LOG_INF, "%s is %s", address.c_str(), stopping ? kOffline : kOnline);
  publishAvailability(address, state.online);
}

// ---------------------------------------------------------------------------
// MQTT to xAP

void Bridge::onMessage(mosquitto *, void *userData, const mosquitto_message *m) {
  auto *self = static_cast<Bridge *>(userData);
  if (self->link_ != nullptr && self->link_->take(*m)) return;
  const std::string payload(static_cast<const char *>(m->payload),
                            m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0);
  self->command(m->topic, payload);
}

void Bridge::command(const std::string &topic, const std::string &payload) {
  if (settings_.discovery && topic == settings_.discoveryPrefix + "/status") {
    // Home Assistant has started again and forgotten what it was told.
    if (payload == kOnline) publishConfigs();
    return;
  }
  const Identity id{xapGetUID(), xapGetSource()};
  ShortMessage result;
  const std::string src = base_ + "/src/";
  if (topic == base_ + "/send") {
    result = shortFromSendJson(payload, id);
  } else if (startsWith(topic, src) && topic.size() > src.size() + 4 &&
             topic.compare(topic.size() - 4, 4, "/set") == 0) {
    const std::string level = topic.substr(src.size(), topic.size() - src.size() - 4);
    std::string target;
    if (!addressFromLevel(level, &target))
      result.error = "the topic level '" + level + "' is not an escaped address";
    else
      result = shortFromCommandJson(target, payload, id);
  } else {
    return;  // not one of ours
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
  xapSend(message.get());
}

// ---------------------------------------------------------------------------
// BSC endpoints and their discovery configs

namespace {

// Components in the order of what an endpoint can grow into: a state
// alone, then a level or a text.
struct KindName {
  Bridge::Kind kind;
  const char *component;
  bool level;
};
constexpr KindName kKinds[] = {
    {Bridge::Kind::BinarySensor, "binary_sensor", false},
    {Bridge::Kind::LevelSensor, "sensor", true},
    {Bridge::Kind::TextSensor, "sensor", false},
    {Bridge::Kind::Switch, "switch", false},
    {Bridge::Kind::Light, "light", true},
    {Bridge::Kind::Text, "text", false},
};

Bridge::Kind kindOf(const BscStatus &status) {
  for (const KindName &k : kKinds)
    if (status.component == k.component && status.state.contains("level") == k.level)
      return k.kind;
  return Bridge::Kind::Unknown;
}

// The status a config is made from: the component, and a level when the
// kind has one.
BscStatus statusOf(const std::string &address, Bridge::Kind kind) {
  BscStatus status;
  status.address = address;
  status.state = nlohmann::ordered_json::object();
  for (const KindName &k : kKinds) {
    if (k.kind != kind) continue;
    status.component = k.component;
    if (k.level) status.state["level"] = "";
  }
  return status;
}

bool isBinary(Bridge::Kind kind) {
  return kind == Bridge::Kind::BinarySensor || kind == Bridge::Kind::Switch;
}

}  // namespace

void Bridge::bsc(ParsedMessage &message) {
  BscStatus status;
  if (!bscStatus(message, &status)) return;
  publish(base_ + "/src/" + topicLevel(status.address) + "/bsc",
          xaptools::jsonText(status.state), true);
  if (!settings_.discovery) return;
  const Kind kind = kindOf(status);
  Kind &known = endpoints_[status.address];
  // An event may tell the state alone of an endpoint that has a level or
  // a text: what the endpoint is only grows.
  if (known == kind || (known != Kind::Unknown && isBinary(kind))) return;
  // The endpoint as it was is gone: its entity goes with it.
  if (known != Kind::Unknown)
    publish(discoveryTopic(names_, statusOf(status.address, known)), "", true);
  known = kind;
  xapLog(XAP_LOG_INF, "Discovered %s as %s", status.address.c_str(),
         status.component.c_str());
  publishConfig(status.address, kind);
}

void Bridge::publishConfig(const std::string &address, Kind kind) {
  const BscStatus status = statusOf(address, kind);
  publish(discoveryTopic(names_, status),
          xaptools::jsonText(discoveryConfig(names_, status)), true);
}

void Bridge::publishConfigs() {
  if (!settings_.discovery) return;
  for (const auto &[address, kind] : endpoints_) publishConfig(address, kind);
}

void Bridge::sendQuery() {
  // ">" reaches every address without a sub-address, ">:>" every one with.
  for (const char *target : {">", ">:>"}) {
    const std::string query = std::string("xap-header\n{\nclass=xAPBSC.query\ntarget=") +
                              target + "\n}\nrequest\n{\n}\n";
    std::unique_ptr<char, decltype(&std::free)> message(fillShortXap(query.c_str()),
                                                        &std::free);
    if (message != nullptr) xapSend(message.get());
  }
}

void Bridge::report(const std::string &topic, const std::string &error) {
  xapLog(XAP_LOG_ERR, "Refused the message on %s: %s", topic.c_str(), error.c_str());
  const nlohmann::ordered_json report = {{"topic", topic}, {"error", error}};
  publish(base_ + "/error", xaptools::jsonText(report), false);
}

}  // namespace xapmqtt
