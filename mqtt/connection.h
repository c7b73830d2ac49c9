// The bridge's one connection to the broker, driven from the xAP event
// loop: connect, read back, lose, retry, and publish with an accounted
// queue. Both sides use it, xAP to MQTT (bridge.h) and the link (link.h),
// as its users; it knows neither.
//
// libmosquitto's socket is a listener of the loop (with write interest
// while the library has bytes to send) and a one-second timer runs its
// housekeeping and the reconnect back-off. Everything runs on the loop's
// thread.
#pragma once

#include "accounting.h"
#include "session.h"
#include "settings.h"
#include "topics.h"
#include "xap/registration.h"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace xapmqtt {

// What uses the connection, in interfaces of one idea each: a user
// implements those it needs and is added once (Connection::addUser). Each
// hook is called for its users in the order they were added. Told in one
// direction: what a user calls on the connection meanwhile (publish,
// subscribe, enqueue) is done at once, except a loss: a publication that
// finds the connection broken makes the later ones of the walk Away (the
// stream's wait in the queue), and the loss is handled, and logged, once
// every user has been told (UsersWalk, session.h).

// What the broker kept of the user, read back at each connect.
class ReadBackUser {
 public:
  virtual ~ReadBackUser() = default;
  // The read-back's filters, and each retained message that comes on
  // them while they are subscribed.
  virtual std::vector<std::string> readBackFilters() const = 0;
  virtual void readBack(const std::string &topic, const std::string &payload) = 0;
};

// The messages the broker delivers.
class MessageClaimer {
 public:
  virtual ~MessageClaimer() = default;
  // Filters subscribed at each connect before the read-back's, at QoS 0;
  // none for a user that subscribes its own otherwise, or claims from
  // another's.
  virtual std::vector<std::string> subscriptions() const { return {}; }
  // Each message; true when it was this user's, and no other's.
  virtual bool claim(const mosquitto_message &message) = 0;
};

// Told of each connection.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // Connected and read back: what the broker should hold is published.
  virtual void connected() = 0;
};

// What the user keeps retained at the broker.
class RetainedKeeper {
 public:
  virtual ~RetainedKeeper() = default;
  // A retained topic was dropped while the broker was slow: all again.
  virtual void republish() = 0;
};

// The messages of one read of several packets (Connection::serveEagerly).
class ReadBatchUser {
 public:
  virtual ~ReadBatchUser() = default;
  // Around them: what they cause may wait until the end, to go out
  // together.
  virtual void readsBegin() = 0;
  virtual void readsEnd() = 0;
};

class Connection {
 public:
  explicit Connection(const Settings &settings);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Not owned; added before start(), once, for every interface above it
  // implements.
  template <typename User>
  void addUser(User *user) {
    static_assert(std::is_base_of_v<ReadBackUser, User> ||
                  std::is_base_of_v<MessageClaimer, User> ||
                  std::is_base_of_v<ConnectionEvents, User> ||
                  std::is_base_of_v<RetainedKeeper, User> ||
                  std::is_base_of_v<ReadBatchUser, User>);
    if constexpr (std::is_base_of_v<ReadBackUser, User>) users_.readBack.push_back(user);
    if constexpr (std::is_base_of_v<MessageClaimer, User>)
      users_.claimers.push_back(user);
    if constexpr (std::is_base_of_v<ConnectionEvents, User>)
      users_.events.push_back(user);
    if constexpr (std::is_base_of_v<RetainedKeeper, User>) users_.keepers.push_back(user);
    if constexpr (std::is_base_of_v<ReadBatchUser, User>) users_.batches.push_back(user);
  }
  // For a user that waits on each message (the link: its sites wait on
  // each other's datagrams), before start(): what is written goes out at
  // once (TCP_NODELAY), a wake-up reads every packet the socket holds
  // (bounded; the users told between readsBegin and readsEnd) and an
  // acknowledgement read is answered at once; with mqtt5, MQTT 5 first,
  // and 3.1.1 once a broker refuses it.
  void serveEagerly(bool mqtt5) {
    eager_.emplace();
    mqtt5First_ = mqtt5;
  }
  // Makes the client, registers the timer and starts the first attempt;
  // false (logged at err) when the client cannot be made or the timer
  // cannot be registered.
  bool start();
  // Publishes "offline", waits for the broker's acknowledgement and
  // disconnects cleanly, within 1.5 s in all.
  void stop();

  const Topics &topics() const { return topics_; }
  // Connected and read back; connected and reading back.
  bool ready() const { return state_ == State::Connected; }
  bool syncing() const { return state_ == State::Syncing; }

  enum class Sent { Written, Away, Full };
  enum class Outcome { Sent, Queued, Dropped };
  // A message of the stream at qos, of the datagram the runtime received
  // last: written, queued while the broker is away, or dropped beyond the
  // queue or the unwritten bound (counted by datagram: a datagram's
  // messages are published one after another).
  Outcome publishMessage(const std::string &topic, const std::string &payload,
                         int qos = 0);
  // A retained topic (QoS 1), or a message outside the stream (QoS 0), at
  // once; a retained one that is Full is published again with the rest
  // (RetainedKeeper::republish) once the broker has caught up.
  Sent publish(const std::string &topic, const std::string &payload, bool retain);
  bool publishRetained(const std::string &topic, const std::string &payload) {
    return publish(topic, payload, true) == Sent::Written;
  }
  // Waits with the messages while the broker is away, as far as the
  // queue has room; false beyond it.
  bool enqueue(const std::string &topic, const std::string &payload);
  // On an MQTT 5 connection, noLocal keeps the broker from sending the
  // bridge what it published itself.
  void subscribe(const std::string &filter, int qos, bool noLocal = false);
  // Whether the connection speaks MQTT 5 (else 3.1.1): one served
  // eagerly with mqtt5 does unless the broker refuses it.
  bool mqtt5() const { return protocol_.v5(); }
  // The datagrams dropped since the start, as BASE/dropped counts them.
  unsigned long dropped() const { return accounting_.droppedCount(); }

  // While one lives, what the bridge writes to the broker waits in the
  // socket (TCP_CORK), to leave in as few segments as it fills when it
  // goes: for the messages of one wake-up.
  class Corked {
   public:
    explicit Corked(const Connection &connection);
    ~Corked();
    Corked(const Corked &) = delete;
    Corked &operator=(const Corked &) = delete;

   private:
    int fd_;
  };

 private:
  // Syncing: connected, reading back the retained topics; publishing
  // waits as while the broker is away.
  enum class State { Waiting, Connecting, Syncing, Connected };
  // A message of the stream waiting for the broker.
  struct Pending {
    std::string topic;
    std::string payload;
    int qos = 0;
    uint64_t datagram = 0;  // what it comes of (xap::datagramsReceived)
  };

  static void onSocket(int fd, void *userData);
  int readSocket(int fd);
  static void onTimer(int interval, void *userData);
  static void onConnect(mosquitto *, void *userData, int rc, int flags,
                        const mosquitto_property *properties);
  static void onDisconnect(mosquitto *, void *userData, int rc,
                           const mosquitto_property *properties);
  static void onMessage(mosquitto *, void *userData, const mosquitto_message *m);
  static void onPublish(mosquitto *, void *userData, int mid);
  static void onUnsubscribe(mosquitto *, void *userData, int mid);

  // Calls tell(user) for each of users in the order added, until one
  // returns true; whether one did. A loss found meanwhile is handled after
  // it (UsersWalk).
  template <typename User, typename Tell>
  bool tellUsers(const std::vector<User *> &users, Tell tell);
  void connect();
  void connected();
  void checkReadBack();
  void synced();
  void lost(const char *why);
  // The level of a line about the broker being away: err for the first
  // of an outage and once a minute, inf between.
  int awayLevel(bool wasConnected);
  void followSocket();
  // The protocol of the next attempt as protocol_ has it.
  void applyProtocol();
  // The next attempt at once.
  void retryNow();
  void housekeeping();
  void republish();
  // datagram: of a message of the stream, the number of the datagram it
  // comes of.
  Sent send(const std::string &topic, const std::string &payload, bool retain,
            bool stream, int qos, uint64_t datagram = 0);
  void sendMarker(bool tick);
  bool pump(const std::function<bool()> &done,
            std::chrono::steady_clock::time_point deadline);

  Settings settings_;
  Topics topics_;
  // The users by what they are told.
  struct {
    std::vector<ReadBackUser *> readBack;
    std::vector<MessageClaimer *> claimers;
    std::vector<ConnectionEvents *> events;
    std::vector<RetainedKeeper *> keepers;
    std::vector<ReadBatchUser *> batches;
  } users_;
  mosquitto *client_ = nullptr;
  xap::ListenerRegistration listener_;
  xap::TimerRegistration timer_;
  State state_ = State::Waiting;
  long nextAttempt_ = 0;
  long attemptStarted_ = 0;
  Backoff backoff_;
  long awayLogged_ = 0;  // last err line about the broker being away
  std::deque<Pending> queue_;
  Accounting accounting_;
  bool droppingLogged_ = false;  // the line that drops begin, this outage
  ReadBack readBack_;
  UsersWalk walk_;    // tellUsers, and a loss found meanwhile
  int stopMid_ = -1;  // the id of the last "offline"
  bool stopAcked_ = false;
  // MQTT 5 on the next connection and the current one, or 3.1.1.
  ProtocolChoice protocol_;
  // serveEagerly()
  std::optional<EagerReads> eager_;
  bool mqtt5First_ = false;
};

}  // namespace xapmqtt
