// The bridge: one MQTT connection driven from the xAP event loop.
//
// libmosquitto's socket is a listener of the loop (with write interest
// while the library has bytes to send) and a one-second timer runs its
// housekeeping, the reconnect back-off and the availability of sources.
// Everything runs on the loop's thread.
//
// What the bridge knows lives in the broker: after every connection it
// reads back its own retained topics (availability, heartbeat intervals,
// endpoint states and discovery configs) before it publishes anything,
// so that a restarted bridge goes on where the last one stopped.
#pragma once

#include "discovery.h"
#include "settings.h"
#include "xap/xap.h"

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace xapmqtt {

class Link;

class Bridge {
 public:
  explicit Bridge(const Settings &settings);
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Makes the client and starts the first connection attempt; false
  // (logged at err) when the client cannot be made.
  bool start();
  // Publishes the bridge's own "offline", waits (bounded) for the
  // broker's acknowledgement and disconnects cleanly.
  void stop();

  // Called for every xAP message received (the context's lastMessage).
  void onXap();

  // Link mode (link.h): the link is told of each connection and is
  // offered each MQTT message first. Not owned; null without link mode.
  void setLink(Link *link) { link_ = link; }
  // A message of the stream at qos: written, queued while the broker is
  // away, or dropped (and counted) beyond the queue or the unwritten bound.
  enum class Outcome { Sent, Queued, Dropped };
  Outcome publishMessage(const std::string &topic, const std::string &payload,
                         int qos = 0);
  // A retained topic at once; false when the broker is away or slow.
  bool publishRetained(const std::string &topic, const std::string &payload);
  void subscribe(const std::string &filter, int qos);

 private:
  // Syncing: connected, reading back the retained topics; publishing
  // waits as while the broker is away.
  enum class State { Waiting, Connecting, Syncing, Connected };
  enum class Sent { Written, Away, Full };
  struct Source {
    bool online = false;
    bool heard = false;  // a heartbeat came since the start, not only the broker's copy
    long lastSeen = 0;
    int interval = XAP_HEARTBEAT_SECS;
  };
  // What a BSC endpoint seen is, by its address. Topics and configs are
  // made again when they are published, and its state lives retained in
  // the broker only: a small board may see thousands of endpoints.
  struct Endpoint {
    EndpointKind kind = EndpointKind::Unknown;
    Measure measure;     // what its config says of its unit and kind
    bool heard = false;  // a message came since the start
    bool queried = false;
    float range = 0;  // M of the last level N/M seen, else 0
  };
  struct Pending {
    std::string topic;
    std::string payload;
    bool retain = false;  // an endpoint's state, not counted as a message
    int qos = 0;          // of a message; a retained topic's is 1
  };

  static void onSocket(int fd, void *userData);
  static void onTimer(int interval, void *userData);
  static void onConnect(mosquitto *, void *userData, int rc);
  static void onDisconnect(mosquitto *, void *userData, int rc);
  static void onMessage(mosquitto *, void *userData, const mosquitto_message *m);
  static void onPublish(mosquitto *, void *userData, int mid);

  void connect();
  void mark(bool tick);
  bool pump(const std::function<bool()> &done);
  void connected();
  void readBack(const std::string &topic, const std::string &payload);
  void readBackConfig(const std::string &topic, const std::string &payload);
  std::vector<std::string> readBackFilters() const;
  void checkReadBack();
  void synced();
  void clearConfig(const std::string &topic);
  static void onUnsubscribe(mosquitto *, void *userData, int mid);
  void lost(const char *why);
  void syncSocket();
  void housekeeping();
  Sent publish(const std::string &topic, const std::string &payload, bool retain,
               bool stream = false, int qos = 0);
  void publishAvailability(const std::string &source, const Source &state);
  void publishState();
  void command(const std::string &topic, const std::string &payload, bool retained);
  void report(const std::string &topic, const std::string &error);
  void reportLimits(long now);
  // The retained counts of sources and endpoints refused beyond the bounds.
  Sent publishRefused();
  void bsc(ParsedMessage &message);
  Source *trackSource(const std::string &address);
  Endpoint *trackEndpoint(const std::string &address);
  void publishConfigs();
  void publishConfig(const std::string &address, const Endpoint &endpoint);
  void sendQuery(const char *target);

  Settings settings_;
  std::string base_;  // PREFIX/BRIDGE
  mosquitto *client_ = nullptr;
  SocketListener *listener_ = nullptr;
  State state_ = State::Waiting;
  long nextAttempt_ = 0;
  long attemptStarted_ = 0;
  int backoff_ = 1;
  long awayLogged_ = 0;  // last err line about the broker being away
  std::deque<Pending> queue_;
  // Messages handed to libmosquitto and not yet written, by message id:
  // true for the message stream, whose losses are counted.
  std::unordered_map<int, bool> unwritten_;
  int unwrittenStream_ = 0;
  // The stream on this connection: the messages handed to libmosquitto,
  // and how many of the first of them the broker has proven to have read
  // (acknowledged a QoS 1 message sent after them), by the ids of the
  // QoS 1 messages on their way and the count each proves; and the
  // markers that prove them (mark()).
  static constexpr unsigned long kMarkEvery = 64;
  static constexpr std::chrono::milliseconds kMarkPause{100};
  unsigned long streamHanded_ = 0, streamProven_ = 0, streamMarked_ = 0;
  std::chrono::steady_clock::time_point markedAt_;
  std::unordered_map<int, unsigned long> proofs_;
  int markerMid_ = -1;  // the marker on its way, or -1
  bool publishing_ = false;        // within mosquitto_publish
  std::vector<int> writtenEarly_;  // ids written within it
  bool resync_ = false;  // a retained topic was dropped: publish all again
  unsigned long dropped_ = 0;
  unsigned long droppedPublished_ = 0;
  bool droppingLogged_ = false;
  std::string syncToken_;
  long syncStarted_ = 0;
  // The read-back's filters are subscribed (until the broker acknowledges
  // their end), its token has come back, and when the last of it came.
  bool readingBack_ = false;
  bool tokenBack_ = false;
  std::chrono::steady_clock::time_point lastReadBack_;
  int unsubscribeMid_ = -1;
  std::vector<std::string> staleConfigs_;  // found while syncing, cleared after
  std::unordered_map<std::string, Source> sources_;
  DiscoveryNames names_;
  std::unordered_map<std::string, Endpoint> endpoints_;
  // Beyond the bounds: counts, and when they were last logged.
  unsigned long refusedSources_ = 0, refusedEndpoints_ = 0;
  unsigned long refusedLogged_ = 0;
  long limitsLogged_ = 0;  // 0: never
  // Reports of refused MQTT input: at most kReportsPerSecond a second.
  long reportSecond_ = 0;
  int reportsThisSecond_ = 0;
  unsigned long reportsSuppressed_ = 0;
  std::unordered_set<std::string> retainedWarned_;
  int ticks_ = 0;
  int stopMid_ = -1;  // the id of the last "offline"
  bool stopAcked_ = false;
  Link *link_ = nullptr;
};

}  // namespace xapmqtt
