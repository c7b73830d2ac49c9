// The bridge's life beside the connection: its timer (the start-up
// query, the limits' reports, sources falling silent), its filter action,
// and what it publishes of its own state after each read-back. The
// read-back is in readback.cpp, xAP to MQTT in endpoints.cpp, MQTT to
// xAP in commands.cpp.
#include "bridge.h"

#include "common/cli.h"
#include "log_lines.h"
#include "topics.h"
#include "xap/text.h"

#include <utility>

namespace xapmqtt {

Bridge::Bridge(const Settings &settings, Connection &connection)
    : settings_(settings), connection_(connection), topics_(connection.topics()) {}

bool Bridge::start() {
  timer_.reset(xapAddTimeoutAction(onTimer, 1, this));
  // Every message, heartbeats included: an action without filters.
  action_.reset(xapAddFilterAction(onFilter, nullptr, this));
  if (!timer_ || !action_) {
    xapLog(XAP_LOG_ERR, "Out of memory");
    return false;
  }
  return true;
}

void Bridge::onFilter(void *userData) { static_cast<Bridge *>(userData)->onXap(); }

void Bridge::onTimer(int, void *userData) {
  static_cast<Bridge *>(userData)->housekeeping();
}

void Bridge::housekeeping() {
  const long now = xaptools::monotonicSeconds();
  // The query waits for the first heartbeat to reach the hub, so that
  // the answers are relayed to the bridge.
  if (++ticks_ == 3 && settings_.discovery)
    // ">" reaches every address without a sub-address, ">:>" every one with.
    for (const char *target : {">", ">:>"}) sendQuery(target);
  reportLimits(now);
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

// Everything retained that the bridge keeps beside the connection's own
// status: the sources' availability and intervals, the configs, the
// endpoints' states heard since the start and the counts beyond the
// bounds.
void Bridge::publishState() {
  for (const auto &[source, state] : sources_) publishAvailability(source, state);
  publishConfigs();
  const unsigned long notTaken = std::exchange(statesNotTaken_, 0);
  size_t states = 0;
  for (const auto &[address, endpoint] : endpoints_) {
    if (endpoint.state.empty()) continue;
    ++states;
    if (connection_.publish(topics_.source(address, kState), endpoint.state, true) !=
        Sent::Written)
      ++statesNotTaken_;
  }
  if (notTaken > 0)
    xapLog(XAP_LOG_NTC,
           "Published the states of %zu endpoints again (%lu not taken while the broker "
           "was away or slow)",
           states, notTaken);
  if (refusedSources_ + refusedEndpoints_ > 0) publishRefused();
}

void Bridge::publishAvailability(const std::string &source, const Source &state) {
  connection_.publish(topics_.source(source, kInterval), std::to_string(state.interval), true);
  connection_.publish(topics_.source(source, kStatus), state.online ? kOnline : kOffline,
                      true);
}

}  // namespace xapmqtt
