// The bridge: one MQTT connection driven from the xAP event loop.
//
// libmosquitto's socket is a listener of the loop (with write interest
// while the library has bytes to send) and a one-second timer runs its
// housekeeping, the reconnect back-off and the availability of sources.
// Everything runs on the loop's thread.
#pragma once

#include "discovery.h"
#include "settings.h"
#include "xap/xap.h"

#include <deque>
#include <string>
#include <unordered_map>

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
  // Publishes the bridge's own "offline" and disconnects cleanly.
  void stop();

  // Called for every xAP message received (the context's lastMessage).
  void onXap();

  // What a BSC endpoint seen is, by its address. Topics and configs are
  // made again when they are published, and its state lives retained in
  // the broker only: a small board may see thousands of endpoints.
  enum class Kind : unsigned char { Unknown, BinarySensor, LevelSensor, TextSensor,
                                    Switch, Light, Text };

  // Link mode (link.h): the link is told of each connection and is
  // offered each MQTT message first. Not owned; null without link mode.
  void setLink(Link *link) { link_ = link; }
  // A message at once while connected; else queued for the next
  // connection, or dropped beyond the queue's size (and counted).
  enum class Outcome { Sent, Queued, Dropped };
  Outcome publishMessage(const std::string &topic, const std::string &payload,
                         int qos = 0);
  // At once or not at all; retained ones at QoS 1.
  bool publish(const std::string &topic, const std::string &payload, bool retain);
  void subscribe(const std::string &filter, int qos);

 private:
  enum class State { Waiting, Connecting, Connected };
  struct Source {
    bool online = false;
    time_t lastSeen = 0;
    int interval = XAP_HEARTBEAT_SECS;
  };
  struct Pending {
    std::string topic;
    std::string payload;
    int qos = 0;
  };

  static void onSocket(int fd, void *userData);
  static void onTimer(int interval, void *userData);
  static void onConnect(mosquitto *, void *userData, int rc);
  static void onDisconnect(mosquitto *, void *userData, int rc);
  static void onMessage(mosquitto *, void *userData, const mosquitto_message *m);

  void connect();
  void connected();
  void lost(const char *why);
  void syncSocket();
  void housekeeping();
  bool publish(const std::string &topic, const std::string &payload, bool retain,
               int qos);
  void publishAvailability(const std::string &source, bool online);
  void command(const std::string &topic, const std::string &payload);
  void report(const std::string &topic, const std::string &error);
  void bsc(ParsedMessage &message);
  void publishConfigs();
  void publishConfig(const std::string &address, Kind kind);
  void sendQuery();

  Settings settings_;
  std::string base_;  // PREFIX/BRIDGE
  mosquitto *client_ = nullptr;
  SocketListener *listener_ = nullptr;
  State state_ = State::Waiting;
  time_t nextAttempt_ = 0;
  time_t attemptStarted_ = 0;
  int backoff_ = 1;
  std::deque<Pending> queue_;
  unsigned long dropped_ = 0;
  bool droppingLogged_ = false;
  std::unordered_map<std::string, Source> sources_;
  DiscoveryNames names_;
  std::unordered_map<std::string, Kind> endpoints_;
  int ticks_ = 0;
  Link *link_ = nullptr;
};

}  // namespace xapmqtt
