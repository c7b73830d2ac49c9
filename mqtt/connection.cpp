// The connection to the broker and its life (connect, read back, lose,
// retry), the loop's hooks, and publishing with its accounting.
#include "connection.h"

#include "broker_address.h"
#include "common/cli.h"
#include "log_lines.h"
#include "topics.h"
#include "xap/datagrams.h"
#include "xap/xap.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

namespace xapmqtt {

namespace {

constexpr int kConnectTimeout = 15;  // seconds for an attempt to complete
constexpr int kSyncTimeout = 5;      // seconds for the read-back, at most
// The whole stop, at most: the acknowledgement of "offline" and the
// broker's close after the DISCONNECT share it, so that the program ends
// within 2 s however the broker does.
constexpr std::chrono::milliseconds kStopTimeout{1500};
// The socket's send buffer (the kernel doubles it): what it holds when a
// connection breaks is counted as lost, so it stays small.
constexpr int kSendBuffer = 32 * 1024;

constexpr const char *kNoMqtt5 =
    "The broker does not speak MQTT 5: MQTT 3.1.1 from now on";

const char *errorText(int rc) {
  if (rc == MOSQ_ERR_KEEPALIVE) return "keep-alive time-out: the broker did not answer";
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// An MQTT 5 reason code's name, with the reason string the broker gave
// beside it, if any.
std::string reasonText(int rc, const mosquitto_property *properties) {
  std::string text = mosquitto_reason_string(rc);
  char *reason = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_REASON_STRING, &reason,
                                     false) != nullptr &&
      reason != nullptr) {
    if (*reason != '\0') text += ": " + logText(reason);
    std::free(reason);
  }
  return text;
}

}  // namespace

// The stream may have settings.queue messages unwritten; the retained
// topics as many more as a full publication of the state takes (each
// source's two, each endpoint's config and state).
Connection::Connection(const Settings &settings)
    : settings_(settings),
      topics_(settings.prefix, settings.bridgeId, settings.discoveryPrefix),
      accounting_(static_cast<size_t>(settings.queue),
                  static_cast<size_t>(settings.queue) +
                      2 * static_cast<size_t>(settings.maxSources) +
                      2 * static_cast<size_t>(settings.maxEndpoints) + 16) {}

Connection::~Connection() {
  if (client_ != nullptr) mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

bool Connection::start() {
  mosquitto_lib_init();
  client_ = mosquitto_new(settings_.clientId.c_str(), true, this);
  if (client_ == nullptr) {
    xapLogErrno(XAP_LOG_ERR, "mosquitto_new");
    return false;
  }
  // What is written goes out at once, not when the broker acknowledges
  // the last of it.
  if (eager_) mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  if (mqtt5First_) {
    protocol_.prefer5();
    applyProtocol();
  }
  mosquitto_connect_v5_callback_set(client_, onConnect);
  mosquitto_disconnect_v5_callback_set(client_, onDisconnect);
  mosquitto_message_callback_set(client_, onMessage);
  mosquitto_publish_callback_set(client_, onPublish);
  mosquitto_unsubscribe_callback_set(client_, onUnsubscribe);
  const std::string status = topics_.status();
  int rc = mosquitto_will_set(client_, status.c_str(),
                              static_cast<int>(std::strlen(kOffline)), kOffline, 1, true);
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
  timer_.reset(xapAddTimeoutAction(onTimer, 1, this));
  if (!timer_) {
    xapLog(XAP_LOG_ERR, "Out of memory");
    return false;
  }
  connect();
  return true;
}

// The broker acknowledges "offline" before the bridge disconnects, and
// closes the connection itself after the DISCONNECT: a connection that
// ends otherwise is a broken one to it, which fires the will as well.
// Both steps within one kStopTimeout: a broker that did not acknowledge
// in time still gets the DISCONNECT, as far as the socket takes it, and
// the bridge waits no more.
void Connection::stop() {
  if (client_ == nullptr || (state_ != State::Connected && state_ != State::Syncing))
    return;
  state_ = State::Waiting;  // what fails now is no loss to report
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  const std::string status = topics_.status();
  int mid = 0;
  if (mosquitto_publish(client_, &mid, status.c_str(),
                        static_cast<int>(std::strlen(kOffline)), kOffline, 1,
                        true) == MOSQ_ERR_SUCCESS) {
    stopMid_ = mid;
    if (!pump([this] { return stopAcked_; }, deadline))
      xapLog(XAP_LOG_WRN, "The broker did not acknowledge \"offline\" in %.1f s",
             std::chrono::duration<double>(kStopTimeout).count());
  }
  if (mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS)
    pump([this] { return mosquitto_socket(client_) < 0; }, deadline);
}

// Drives the connection outside the loop until done() holds, the
// connection ends or the deadline passes; whether done() held.
bool Connection::pump(const std::function<bool()> &done,
                      std::chrono::steady_clock::time_point deadline) {
  for (int passes = 0; !done() && passes < 1000; ++passes) {
    const int fd = mosquitto_socket(client_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd < 0 || left.count() <= 0) break;
    pollfd p{fd,
             static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)),
             0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    int rc = MOSQ_ERR_SUCCESS;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(client_, 1);
    if (rc == MOSQ_ERR_SUCCESS && (p.revents & POLLOUT))
      rc = mosquitto_loop_write(client_, 1);
    if (rc != MOSQ_ERR_SUCCESS) break;
  }
  return done();
}

// ---------------------------------------------------------------------------
// Connection life

template <typename User, typename Tell>
bool Connection::tellUsers(const std::vector<User *> &users, Tell tell) {
  return walk_.walk(users, tell, [this](const std::string &why) { lost(why.c_str()); });
}

void Connection::connect() {
  attemptStarted_ = xaptools::monotonicSeconds();
  // connect_async resolves the host name (blocking, as the resolver does)
  // and starts a non-blocking TCP connect; the loop completes it.
  const int rc = mosquitto_connect_async(client_, settings_.brokerHost.c_str(),
                                         settings_.brokerPort, settings_.keepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    state_ = State::Connecting;  // so that lost() counts the attempt
    lost(errorText(rc));
    return;
  }
  state_ = State::Connecting;
  const int fd = mosquitto_socket(client_);
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  xapLog(XAP_LOG_INF, "Connecting to broker %s",
         brokerText(settings_.brokerHost, settings_.brokerPort).c_str());
  followSocket();
}

// The users' subscriptions, then the read-back's filters, then the
// token's topic; the broker's order of delivery across them is its own
// (ReadBackEnd).
void Connection::connected() {
  state_ = State::Syncing;
  if (protocol_.accepted()) xapLog(XAP_LOG_NTC, "%s", kNoMqtt5);
  xapLog(XAP_LOG_INF, "Reading back what the broker keeps");
  for (const MessageClaimer *user : users_.claimers)
    for (const std::string &filter : user->subscriptions())
      mosquitto_subscribe(client_, nullptr, filter.c_str(), 0);
  for (const ReadBackUser *user : users_.readBack)
    for (const std::string &filter : user->readBackFilters())
      mosquitto_subscribe(client_, nullptr, filter.c_str(), 0);
  const std::string &sync = topics_.sync();
  mosquitto_subscribe(client_, nullptr, sync.c_str(), 0);
  readBack_.begin(std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr)) +
                      "-" +
                      std::to_string(reinterpret_cast<uintptr_t>(&readBack_) & 0xFFFF),
                  std::chrono::steady_clock::now(), xaptools::monotonicSeconds());
  const std::string &token = readBack_.token();
  mosquitto_publish(client_, nullptr, sync.c_str(), static_cast<int>(token.size()),
                    token.data(), 0, false);
  followSocket();
}

void Connection::checkReadBack() {
  if (state_ == State::Syncing && readBack_.complete(std::chrono::steady_clock::now()))
    synced();
}

// The read-back is complete (or took too long): the users publish what
// they keep, and what waited follows.
void Connection::synced() {
  if (state_ != State::Syncing) return;
  // What comes on the filters until the broker acknowledges their end
  // still counts.
  std::vector<std::string> filters;
  for (const ReadBackUser *user : users_.readBack)
    for (const std::string &filter : user->readBackFilters()) filters.push_back(filter);
  filters.push_back(topics_.sync());
  std::vector<char *> texts;
  for (const std::string &filter : filters)
    texts.push_back(const_cast<char *>(filter.c_str()));
  int mid = -1;
  if (mosquitto_unsubscribe_multiple(client_, &mid, static_cast<int>(texts.size()),
                                     texts.data(), nullptr) != MOSQ_ERR_SUCCESS)
    mid = -1;
  readBack_.ending(mid);
  state_ = State::Connected;
  backoff_.reset();
  awayLogged_ = 0;
  accounting_.resynced();
  send(topics_.status(), kOnline, true, false, 0);
  tellUsers(users_.events, [](ConnectionEvents &user) {
    user.connected();
    return false;
  });
  if (accounting_.droppedCount() > 0) {
    if (accounting_.unreported() > 0)
      xapLog(XAP_LOG_NTC, "Dropped %lu datagrams while the broker was away",
             accounting_.unreported());
    send(topics_.dropped(), std::to_string(accounting_.droppedCount()), true, false, 0);
    accounting_.reported();
  }
  droppingLogged_ = false;
  // A connection lost meanwhile leaves the rest queued for the next one.
  while (!queue_.empty() && state_ == State::Connected) {
    const Pending &next = queue_.front();
    const Sent sent = send(next.topic, next.payload, false, true, next.qos, next.datagram);
    if (sent == Sent::Away) break;
    if (sent == Sent::Full) accounting_.dropped(next.datagram);
    queue_.pop_front();
  }
}

void Connection::republish() {
  accounting_.resynced();
  send(topics_.status(), kOnline, true, false, 0);
  tellUsers(users_.keepers, [](RetainedKeeper &user) {
    user.republish();
    return false;
  });
}

void Connection::lost(const char *why) {
  if (state_ == State::Waiting) return;
  const bool wasConnected = state_ == State::Connected || state_ == State::Syncing;
  state_ = State::Waiting;
  if (protocol_.failed()) applyProtocol();
  readBack_.cancel();
  const int wait = backoff_.next();
  nextAttempt_ = xaptools::monotonicSeconds() + wait;
  const int level = awayLevel(wasConnected);
  if (wasConnected)
    xapLog(level, "Broker connection lost (%s); retrying in %d s", why, wait);
  else
    xapLog(level, "Cannot connect to broker %s (%s); retrying in %d s",
           brokerText(settings_.brokerHost, settings_.brokerPort).c_str(), why, wait);
  // What the broker has not been proven to have read is gone with the
  // connection as far as the bridge can tell (libmosquitto's unwritten
  // messages, the socket's buffers, the broker's): the stream's share is
  // counted, the retained topics are published again after the next
  // read-back.
  accounting_.lose();
  followSocket();
}

// The listener follows the library's socket, which changes with every
// connection and is closed by the library when one fails.
void Connection::followSocket() {
  const int fd = client_ != nullptr ? mosquitto_socket(client_) : -1;
  if (listener_ && listener_->fd != fd) listener_.reset();
  if (fd >= 0 && !listener_) {
    listener_.reset(xapAddSocketListener(fd, onSocket, this));
    if (!listener_) {
      mosquitto_disconnect(client_);
      lost("socket not watched");
      return;
    }
  }
  if (listener_)
    xapSetSocketListenerWrite(listener_.get(), mosquitto_want_write(client_));
}

void Connection::onSocket(int fd, void *userData) {
  auto *self = static_cast<Connection *>(userData);
  const int ready = self->listener_ ? self->listener_->ready : 0;
  int rc = MOSQ_ERR_SUCCESS;
  if (ready & XAP_READY_READ) rc = self->readSocket(fd);
  if (rc == MOSQ_ERR_SUCCESS && (ready & XAP_READY_WRITE))
    rc = mosquitto_loop_write(self->client_, 1);
  if (rc != MOSQ_ERR_SUCCESS) {
    self->lost(errorText(rc));
  } else {
    self->checkReadBack();
    self->followSocket();
  }
}

// Served eagerly, a wake-up reads every packet the socket holds (bounded,
// and looked for as EagerReads has it): when more than one came, its
// acknowledgements are held for one write and the users' answers wait for
// the end (readsBegin, readsEnd). An
// acknowledgement of its own publication it acknowledges at once, since
// it sends nothing back for it that would: a broker with Nagle's
// algorithm on its sockets holds its next delivery until then.
int Connection::readSocket(int fd) {
  if (!eager_) return mosquitto_loop_read(client_, 1);
  EagerReads &eager = *eager_;
  const bool look = eager.wake();
  int rc = mosquitto_loop_read(client_, 1);
  int waiting = 0;
  if (rc == MOSQ_ERR_SUCCESS && look)
    eager.looked(ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0);
  if (rc == MOSQ_ERR_SUCCESS && eager.draining()) {
    const Corked corked(*this);
    tellUsers(users_.batches, [](ReadBatchUser &user) {
      user.readsBegin();
      return false;
    });
    for (int reads = 1;
         reads < EagerReads::kReadsPerWake && rc == MOSQ_ERR_SUCCESS && waiting > 0;
         ++reads)
      if ((rc = mosquitto_loop_read(client_, 1)) == MOSQ_ERR_SUCCESS &&
          ioctl(fd, FIONREAD, &waiting) != 0)
        break;
    tellUsers(users_.batches, [](ReadBatchUser &user) {
      user.readsEnd();
      return false;
    });
  }
  const int on = 1;
  if (rc == MOSQ_ERR_SUCCESS && eager.acknowledgedInWake())
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  return rc;
}

Connection::Corked::Corked(const Connection &connection)
    : fd_(connection.client_ != nullptr ? mosquitto_socket(connection.client_) : -1) {
  const int on = 1;
  if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

Connection::Corked::~Corked() {
  const int off = 0;
  if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

void Connection::onTimer(int, void *userData) {
  static_cast<Connection *>(userData)->housekeeping();
}

void Connection::housekeeping() {
  const long now = xaptools::monotonicSeconds();
  sendMarker(true);
  if (state_ == State::Waiting) {
    if (now >= nextAttempt_) connect();
  } else {
    const int rc = mosquitto_loop_misc(client_);
    if (rc != MOSQ_ERR_SUCCESS) {
      lost(errorText(rc));
    } else if (state_ == State::Connecting && now - attemptStarted_ > kConnectTimeout) {
      mosquitto_disconnect(client_);
      lost("no answer");
    } else if (state_ == State::Syncing && readBack_.overdue(now, kSyncTimeout)) {
      xapLog(XAP_LOG_WRN, "The broker's retained topics did not all come back in %d s",
             kSyncTimeout);
      synced();
    } else {
      checkReadBack();
      followSocket();
    }
  }
  // Once the broker has caught up.
  if (state_ == State::Connected && accounting_.streamCaughtUp()) {
    if (accounting_.resyncDue()) republish();
    if (accounting_.unreported() > 0) {
      xapLog(XAP_LOG_NTC, "Dropped %lu datagrams while the broker was slow",
             accounting_.unreported());
      send(topics_.dropped(), std::to_string(accounting_.droppedCount()), true, false, 0);
      accounting_.reported();
      droppingLogged_ = false;
    }
  }
}

int Connection::awayLevel(bool wasConnected) {
  // The first failure of an outage at err, then once a minute; the
  // attempts between at inf.
  const long now = xaptools::monotonicSeconds();
  if (!wasConnected && awayLogged_ != 0 && now - awayLogged_ < kLogEvery)
    return XAP_LOG_INF;
  awayLogged_ = now;
  return XAP_LOG_ERR;
}

void Connection::onConnect(mosquitto *, void *userData, int rc, int,
                           const mosquitto_property *properties) {
  auto *self = static_cast<Connection *>(userData);
  if (rc == 0) {
    self->connected();
  } else if (self->protocol_.v5() &&
             (rc == 1 || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
    // A broker of MQTT 3.1.1 (or 3.1) answers a version it does not speak
    // with return code 1: again at once in 3.1.1, for the life of the
    // process.
    xapLog(XAP_LOG_NTC, "%s", kNoMqtt5);
    mosquitto_disconnect(self->client_);
    self->protocol_.refused();
    self->retryNow();
  } else {
    // An MQTT 5 broker answers with a reason code (and maybe a reason
    // string), one of 3.1.1 with a return code. Its line takes the
    // outage's err line; the "Cannot connect" line that follows is then
    // at inf.
    const std::string why =
        self->protocol_.v5() ? reasonText(rc, properties) : mosquitto_connack_string(rc);
    xapLog(self->awayLevel(false), "The broker refused the connection: %s", why.c_str());
    mosquitto_disconnect(self->client_);
    self->lost(why.c_str());
  }
}

// A broker that does not speak MQTT 5 may also end the connection
// without a CONNACK (closed or reset): the next attempt, at once, is in
// 3.1.1, and kept for the life of the process once accepted (connected());
// refused as well, it was something else, and the attempts after it are
// in 5 again (lost()). A broker of MQTT 5 that ends a session says why
// in its DISCONNECT: the library hands on its reason code (0x80 and up),
// where its own errors are the small MOSQ_ERR_ codes.
void Connection::onDisconnect(mosquitto *, void *userData, int rc,
                              const mosquitto_property *properties) {
  auto *self = static_cast<Connection *>(userData);
  if (rc == 0) return;
  if (self->protocol_.v5() && rc >= MQTT_RC_UNSPECIFIED) {
    self->lost(reasonText(rc, properties).c_str());
    return;
  }
  if (self->state_ == State::Connecting && rc == MOSQ_ERR_CONN_LOST &&
      self->protocol_.endedUnanswered()) {
    xapLog(XAP_LOG_NTC,
           "The broker ended an MQTT 5 connection without answering: trying MQTT 3.1.1");
    self->retryNow();
    return;
  }
  self->lost(errorText(rc));
}

void Connection::retryNow() {
  applyProtocol();
  state_ = State::Waiting;
  nextAttempt_ = xaptools::monotonicSeconds();
  followSocket();
}

void Connection::applyProtocol() {
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                       protocol_.v5() ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
}

// The token ends the read-back (with the quiet after it); retained
// messages on the read-back's filters go to the users while those are
// subscribed; then each message goes to the first user that takes it.
void Connection::onMessage(mosquitto *, void *userData, const mosquitto_message *m) {
  auto *self = static_cast<Connection *>(userData);
  const std::string_view payload(
      static_cast<const char *>(m->payload),
      m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0);
  if (m->topic == self->topics_.sync()) {
    if (self->state_ == State::Syncing)
      self->readBack_.tokenArrived(payload, std::chrono::steady_clock::now());
    return;
  }
  if (m->retain && self->readBack_.retained(std::chrono::steady_clock::now())) {
    const std::string topic = m->topic, text(payload);
    self->tellUsers(self->users_.readBack, [&](ReadBackUser &user) {
      user.readBack(topic, text);
      return false;
    });
  }
  self->tellUsers(self->users_.claimers,
                  [m](MessageClaimer &user) { return user.claim(*m); });
}

void Connection::onPublish(mosquitto *, void *userData, int mid) {
  auto *self = static_cast<Connection *>(userData);
  if (self->eager_) self->eager_->acknowledgementRead();
  if (mid == self->stopMid_) self->stopAcked_ = true;
  self->accounting_.written(mid);
}

void Connection::onUnsubscribe(mosquitto *, void *userData, int mid) {
  auto *self = static_cast<Connection *>(userData);
  self->readBack_.unsubscribed(mid);
}

// ---------------------------------------------------------------------------
// Publishing

// Within the room the accounting keeps; a retained topic beyond it is
// published again with the rest once the broker has caught up.
Connection::Sent Connection::send(const std::string &topic, const std::string &payload,
                                  bool retain, bool stream, int qos, uint64_t datagram) {
  if (state_ != State::Connected || walk_.lossKept()) return Sent::Away;
  if (!accounting_.hasRoom(stream)) return Sent::Full;
  int mid = 0;
  accounting_.handing();
  const int rc =
      mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), retain ? 1 : qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    accounting_.handFailed();
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO) {
      if (!walk_.keepLoss(errorText(rc))) lost(errorText(rc));
    } else {
      xapLog(XAP_LOG_ERR, "Publishing on %s: %s", logText(topic).c_str(),
             mosquitto_strerror(rc));
    }
    return Sent::Away;
  }
  // Accounted before the marker goes, whose writing may write this one.
  accounting_.handed(mid, stream, retain || qos > 0, datagram);
  if (stream) sendMarker(false);
  if (listener_)
    xapSetSocketListenerWrite(listener_.get(), mosquitto_want_write(client_));
  return Sent::Written;
}

// A QoS 1 marker on BASE/sync after the stream's messages not proven read
// yet, whose acknowledgement proves them read (Accounting::markerDue).
void Connection::sendMarker(bool tick) {
  const auto now = std::chrono::steady_clock::now();
  if (state_ != State::Connected || !accounting_.markerDue(tick, now)) return;
  const std::string &sync = topics_.sync();
  const std::string &token = readBack_.token();
  int mid = 0;
  if (mosquitto_publish(client_, &mid, sync.c_str(), static_cast<int>(token.size()),
                        token.data(), 1, false) != MOSQ_ERR_SUCCESS)
    return;  // the loop learns of a loss
  accounting_.markerSent(mid, now);
  if (listener_)
    xapSetSocketListenerWrite(listener_.get(), mosquitto_want_write(client_));
}

Connection::Sent Connection::publish(const std::string &topic, const std::string &payload,
                                     bool retain) {
  return send(topic, payload, retain, false, 0);
}

// Messages wait in the queue while the broker is away; beyond it, and
// beyond the unwritten bound while it is slow, they are counted and
// dropped.
Connection::Outcome Connection::publishMessage(const std::string &topic,
                                               const std::string &payload, int qos) {
  const uint64_t datagram = xap::datagramsReceived();
  const Sent sent = send(topic, payload, false, true, qos, datagram);
  if (sent == Sent::Written) return Outcome::Sent;
  if (sent == Sent::Away && queue_.size() < static_cast<size_t>(settings_.queue)) {
    queue_.push_back(Pending{topic, payload, qos, datagram});
    return Outcome::Queued;
  }
  accounting_.dropped(datagram);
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

bool Connection::enqueue(const std::string &topic, const std::string &payload) {
  if (queue_.size() >= static_cast<size_t>(settings_.queue)) return false;
  queue_.push_back(Pending{topic, payload, 0, xap::datagramsReceived()});
  return true;
}

void Connection::subscribe(const std::string &filter, int qos, bool noLocal) {
  if (state_ != State::Connected) return;
  if (protocol_.v5())
    mosquitto_subscribe_v5(client_, nullptr, filter.c_str(), qos,
                           noLocal ? MQTT_SUB_OPT_NO_LOCAL : 0, nullptr);
  else
    mosquitto_subscribe(client_, nullptr, filter.c_str(), qos);
}

}  // namespace xapmqtt
