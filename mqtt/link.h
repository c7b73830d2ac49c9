// Link mode: xAP networks at several sites joined through the broker.
//
// A linked bridge publishes every datagram it hears on its own network,
// as its exact bytes, on PREFIX/BRIDGE/raw at QoS 1, and broadcasts on its
// network every datagram that another bridge published there, with the
// header's hop one higher: the only byte that changes. What it broadcast
// it hears again (through its hub): a short-lived set of those keeps it
// from publishing them back, as raw bytes or as JSON: each device is on
// the broker under the bridge of its own site. A datagram that reaches it
// twice, by two broker paths or again after a reconnect, is broadcast
// once.
//
// Everything runs on the event loop's thread, like the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct mosquitto_message;

namespace xapmqtt {

class Bridge;

struct LinkSettings {
  bool enabled = false;              // --link, link=yes
  int maxHops = 4;                   // --max-hops, max_hops=
  // xAP wildcard patterns; a datagram is published when it matches one
  // of each kind given (none given: every one).
  std::vector<std::string> classes;  // --link-class, link_class=
  std::vector<std::string> sources;  // --link-source, link_source=
};

// The link options given on the command line.
struct LinkArguments {
  bool link = false;
  int maxHops = 0;  // 0: not given
  std::vector<std::string> classes, sources;
};
// Takes one link option of the command line: true when c was one (a bad
// value ends the process with status 2, as every bad argument does).
bool linkOption(int c, const char *arg, LinkArguments *given);
// The command line's over the file's: its patterns replace the file's.
void applyLinkArguments(const LinkArguments &given, LinkSettings *settings);
// The link settings of section [xap-mqtt] of file; a bad value is logged
// at err and ends the process with status 1.
void readLinkIni(const std::string &file, LinkSettings *settings);
// Values of linkOption's c, and the options for getopt_long's table.
enum : int { kOptLink = 300, kOptMaxHops, kOptLinkClass, kOptLinkSource };

// The datagram with the hop of its header block one higher, in *out, and
// that new hop in *hop. False, with *out untouched, when the header holds
// no hop that is a whole number from 1 up.
bool nextHop(std::string_view datagram, std::string *out, int *hop);

// What has been seen lately, by a hash of its bytes; each entry lasts a
// window of its own. Bounded: beyond kMax entries the oldest go early.
class RecentSet {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMax = 65536;

  void add(uint64_t key, Clock::duration window, Clock::time_point now);
  // Whether the key is there and not expired; take uses up one of the
  // times it was added.
  bool contains(uint64_t key, Clock::time_point now);
  bool take(uint64_t key, Clock::time_point now);
  size_t size() const { return order_.size(); }

 private:
  void expire(Clock::time_point now);
  struct Entry {
    Clock::time_point expires;
    uint64_t key;
  };
  struct Seen {
    int entries = 0;    // in order_
    int available = 0;  // left for take()
    Clock::time_point expires;  // the latest of its entries'
  };
  // Entries in the order added. Their windows differ: one that lasts
  // longer holds the shorter ones behind it in memory (never in
  // contains(), which reads each key's own expiry).
  std::deque<Entry> order_;
  std::unordered_map<uint64_t, Seen> keys_;
};

class Link {
 public:
  struct Counters {
    unsigned long published = 0;  // handed to the broker connection
    unsigned long broadcast = 0;  // sent on this network
    unsigned long hopLimit = 0;   // dropped: the new hop above the limit
    unsigned long duplicates = 0; // dropped: broadcast once already
    unsigned long lost = 0;       // dropped: broker away, queue full
    unsigned long refused = 0;    // no usable hop, or too long
  };

  Link(const LinkSettings &settings, Bridge &bridge, const std::string &prefix,
       const std::string &bridgeId);
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  // Takes over the endpoint's receive listener, so that each datagram's
  // bytes reach the link before parsing changes them, and starts the
  // counters' timer. False (logged at err) when the listener is missing.
  bool start();
  // Called by the bridge on each new broker connection.
  void connected();
  // Called by the bridge for each MQTT message: true when it was for the
  // link (a raw topic), which then handled it.
  bool take(const mosquitto_message &message);
  // The counters, published retained once more, for the end.
  void stop();

  const Counters &counters() const { return counters_; }

 private:
  static void onReceive(int fd, void *userData);
  static void onTimer(int interval, void *userData);
  // Publishes a datagram heard on this network; false for one this
  // bridge broadcast itself, which goes no further.
  bool heard(std::string_view datagram);
  void inject(std::string_view publisher, std::string_view datagram);
  bool passes(std::string_view datagram) const;
  void publishCounters();

  LinkSettings settings_;
  Bridge &bridge_;
  std::string prefix_;
  std::string ownTopic_;      // PREFIX/BRIDGE/raw
  std::string countersTopic_; // PREFIX/BRIDGE/link
  RecentSet injected_;        // what this bridge broadcast, to hear back
  RecentSet seen_;            // what it broadcast, by publisher and bytes
  Counters counters_;
  bool changed_ = true;
  int ticks_ = 0;
};

}  // namespace xapmqtt
