// The bridge as a Home Assistant device of its own, a user of the broker
// connection beside the bridge and the link: its state on BASE/bridge
// (retained, published again when it changes, at most every few seconds)
// and, with discovery, the configs of its entities (own_config.h), whose
// leftovers (a link's counters once the bridge runs without the link)
// it clears after the read-back.
#pragma once

#include "connection.h"
#include "own_config.h"
#include "settings.h"
#include "xap/registration.h"

#include <set>
#include <string>
#include <vector>

namespace xapmqtt {

class Bridge;
class Link;

class OwnDevice : public ReadBackUser,
                  public MessageClaimer,
                  public ConnectionEvents,
                  public RetainedKeeper {
 public:
  // The link is null for a bridge without one; neither is owned.
  OwnDevice(const Settings &settings, Connection &connection, const Bridge &bridge,
            const Link *link);
  OwnDevice(const OwnDevice &) = delete;
  OwnDevice &operator=(const OwnDevice &) = delete;

  // Registers its timer; false (logged at err) when that fails.
  bool start();
  // The state once more, for the end.
  void stop();

  std::vector<std::string> readBackFilters() const override;
  void readBack(const std::string &topic, const std::string &payload) override;
  void connected() override;
  void republish() override;
  // Home Assistant's "online" on its status topic (which the bridge
  // subscribes) brings the configs again; it takes no message.
  bool claim(const mosquitto_message &message) override;

 private:
  static void onTimer(int interval, void *userData);
  void publishConfigs();
  // The state, when it changed and kStateEvery passed since the last, or
  // at once when forced.
  void publishState(bool force);

  Settings settings_;
  Connection &connection_;
  const Topics &topics_;
  const Bridge &bridge_;
  const Link *link_;
  std::string node_;                // /NODE/, the level of its configs
  std::string configFilter_;        // DISCOVERY/+/NODE/+/config
  std::set<std::string> readBack_;  // own configs the broker held
  xap::TimerRegistration timer_;
  std::string published_;  // the state last published
  long publishedAt_ = 0;
};

}  // namespace xapmqtt
