// xAP to MQTT and back: every xAP message as JSON, sources and their
// availability, BSC endpoints with their states and discovery configs,
// and commands from MQTT as xAP messages; a user of the broker
// connection (connection.h).
//
// What the bridge knows lives in the broker: after every connection it
// reads back its own retained topics (availability, heartbeat intervals,
// endpoint states and discovery configs) before it publishes anything,
// so that a restarted bridge goes on where the last one stopped.
#pragma once

#include "connection.h"
#include "discovery.h"
#include "settings.h"
#include "xap/registration.h"
#include "xap/xap.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace xapmqtt {

class Bridge : public ReadBackUser,
               public MessageClaimer,
               public ConnectionEvents,
               public RetainedKeeper {
 public:
  Bridge(const Settings &settings, Connection &connection);
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Registers the bridge's timer and its filter action (removed when it
  // goes); false (logged at err) when a registration fails.
  bool start();

  // For every xAP message received (the context's lastMessage).
  void onXap();

  // What the bridge knows and has refused, for its own state.
  size_t sourcesKnown() const { return sources_.size(); }
  size_t endpointsKnown() const { return endpoints_.size(); }
  unsigned long refusedSources() const { return refusedSources_; }
  unsigned long refusedEndpoints() const { return refusedEndpoints_; }
  // MQTT input refused: every report, those beyond the limit included.
  unsigned long refusedCommands() const { return refusedCommands_; }

  // A user of the connection (readback.cpp, commands.cpp): its read-back,
  // the messages it claims, its events, what it keeps retained.
  std::vector<std::string> subscriptions() const override;
  std::vector<std::string> readBackFilters() const override;
  void readBack(const std::string &topic, const std::string &payload) override;
  void connected() override;
  void republish() override { publishState(); }
  bool claim(const mosquitto_message &message) override;

 private:
  using Sent = Connection::Sent;
  struct Source {
    bool online = false;
    bool heard = false;  // a heartbeat came since the start, not only the broker's copy
    long lastSeen = 0;
    int interval = XAP_HEARTBEAT_SECS;
  };
  // What a BSC endpoint seen is, by its address. Topics and configs are
  // made again when they are published.
  struct KnownEndpoint {
    EndpointKind kind = EndpointKind::Unknown;
    Measure measure;     // what its config says of its unit and kind
    bool heard = false;  // a message came since the start
    bool queried = false;
    float range = 0;  // M of the last level N/M seen, else 0
    // The JSON of the last state heard since the start, published again
    // after each read-back and resync: the broker's copy may be older
    // (refused while it was slow, or lost with a connection).
    std::string state;
  };

  static void onTimer(int interval, void *userData);
  static void onFilter(void *userData);

  void housekeeping();
  void readBackConfig(const std::string &topic, const std::string &payload);
  void clearConfig(const std::string &topic);
  void publishAvailability(const std::string &source, const Source &state);
  void publishState();
  void command(const std::string &topic, const std::string &payload, bool retained);
  void report(const std::string &topic, const std::string &error);
  void reportLimits(long now);
  // The retained counts of sources and endpoints refused beyond the bounds.
  Sent publishRefused();
  void publishBscStatus(ParsedMessage &message);
  Source *trackSource(const std::string &address);
  KnownEndpoint *trackEndpoint(const std::string &address);
  void publishConfigs();
  void publishConfig(const std::string &address, const KnownEndpoint &endpoint);
  bool distinctEntity(const std::string &address);
  void sendQuery(const char *target);

  Settings settings_;
  Connection &connection_;
  const Topics &topics_;
  xap::TimerRegistration timer_;
  xap::FilterRegistration action_;
  std::vector<std::string> staleConfigs_;  // found while syncing, cleared after
  std::unordered_map<std::string, Source> sources_;
  std::unordered_map<std::string, KnownEndpoint> endpoints_;
  // Each entity object given (entityObject) and the discovery id of the
  // endpoint that holds it, by their hashes; the endpoints logged for
  // sharing one.
  std::unordered_map<size_t, size_t> entityObjects_;
  static constexpr size_t kSharedLogged = 1000;
  std::unordered_set<size_t> sharedEntityObjects_;
  // Beyond the bounds: counts, and when they were last logged.
  unsigned long refusedSources_ = 0, refusedEndpoints_ = 0;
  unsigned long refusedLogged_ = 0;
  // States the broker did not take (away, or its room for retained
  // topics full) since they were last all published.
  unsigned long statesNotTaken_ = 0;
  long limitsLogged_ = 0;  // 0: never
  // Reports of refused MQTT input: at most kReportsPerSecond a second.
  long reportSecond_ = 0;
  int reportsThisSecond_ = 0;
  unsigned long reportsSuppressed_ = 0;
  unsigned long refusedCommands_ = 0;
  std::unordered_set<std::string> retainedWarned_;
  int ticks_ = 0;
};

}  // namespace xapmqtt
