// Link mode: xAP networks at several sites joined through the broker.
//
// A linked bridge publishes every datagram it hears on its own network,
// as its exact bytes after a stamp line (stamp.h), on PREFIX/BRIDGE/raw at
// QoS 1, and broadcasts on its network every datagram that another bridge
// published there, with the header's hop one higher: the only byte that
// changes. What it broadcast it hears again (through its hub), with the
// hop it gave it: a short-lived set of those keeps it from publishing them
// back, as raw bytes or as JSON: each device is on the broker under the
// bridge of its own site. A publication that reaches it twice, by two
// broker paths or again after a reconnect, is known by its stamp and
// broadcast once; a datagram sent twice is two publications and crosses
// twice.
//
// Everything runs on the event loop's thread, like the bridge.
#pragma once

#include "connection.h"
#include "link_settings.h"
#include "recent.h"
#include "stamp.h"
#include "xap/registration.h"
#include "xap/xap.h"

#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto_message;

namespace xapmqtt {

class Link : public MessageClaimer, public ConnectionEvents, public ReadBatchUser {
 public:
  struct Counters {
    unsigned long published = 0;   // handed to the broker connection
    unsigned long broadcast = 0;   // sent on this network
    unsigned long hopLimit = 0;    // dropped: the new hop above the limit
    unsigned long duplicates = 0;  // dropped: broadcast once already
    unsigned long lost = 0;        // dropped: broker away, queue full
    unsigned long refused = 0;     // no usable hop, or too long
    unsigned long unsent = 0;      // to broadcast, but the send failed
  };

  Link(const LinkSettings &settings, Connection &connection);
  ~Link() override;
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Takes the datagrams the endpoint receives from the runtime, before
  // it parses them (xapSetDatagramCallback), and starts the counters'
  // timer; both end when the link goes. False (logged at err) when a
  // registration fails.
  bool start();
  // Each new broker connection, once read back.
  void connected() override;
  // Each MQTT message: true when it was for the link (a raw topic), which
  // then handled it.
  bool claim(const mosquitto_message &message) override;
  // Between them, the datagrams to broadcast wait, to go out together
  // (sendmmsg).
  void readsBegin() override;
  void readsEnd() override;
  // The counters, published retained once more, for the end.
  void stop();

  const Counters &counters() const { return counters_; }
  // The counters as BASE/link holds them, by their names there.
  nlohmann::ordered_json countersJson() const;

 private:
  // Datagrams broadcast in one call at most.
  static constexpr size_t kBatchMax = 64;

  static int onDatagram(const char *bytes, int length, void *userData);
  static void onDatagrams(int begin, void *userData);
  static void onTimer(int interval, void *userData);
  // Publishes a datagram heard on this network; false for one this
  // bridge broadcast itself, which goes no further.
  bool publishLocal(std::string_view datagram);
  // Publishes a datagram for the other sites, under the next stamp.
  void publish(std::string_view datagram);
  void askOtherSites();
  void inject(std::string_view publisher, std::string_view datagram);
  bool passes(std::string_view datagram) const;
  void publishCounters();
  void broadcast(std::string datagram);
  void flush();

  LinkSettings settings_;
  Connection &connection_;
  const Topics &topics_;
  std::string ownTopic_;  // PREFIX/BRIDGE/raw
  RecentSet echoes_;      // what this bridge broadcast, to hear back
  SeenStamps seen_;       // the publications it broadcast, by stamp
  Stamp stamp_;           // of its last publication
  Counters counters_;
  bool taking_ = false;  // the runtime's datagrams
  xap::TimerRegistration timer_;
  // While the datagrams of one wake-up are handled, what they cause goes
  // to the broker in one write.
  std::optional<Connection::Corked> corked_;
  bool changed_ = true;
  int ticks_ = 0;
  int batching_ = 0;
  std::vector<std::string> waiting_;  // to broadcast at the batch's end
};

}  // namespace xapmqtt
