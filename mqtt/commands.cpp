// MQTT to xAP: commands from the broker as xAP messages, and the reports
// of those refused.
#include "bridge.h"

#include "common/json.h"
#include "common/cli.h"
#include "log_lines.h"
#include "topics.h"

#include <mosquitto.h>

#include <cstdlib>
#include <memory>

namespace xapmqtt {

namespace {

constexpr int kReportsPerSecond = 10;
constexpr size_t kRetainedWarnings = 1000;  // topics warned about, at most

}  // namespace

// Every message the broker delivers that no user before the bridge took.
bool Bridge::claim(const mosquitto_message &m) {
  const std::string payload(static_cast<const char *>(m.payload),
                            m.payloadlen > 0 ? static_cast<size_t>(m.payloadlen) : 0);
  command(m.topic, payload, m.retain);
  return true;
}

void Bridge::command(const std::string &topic, const std::string &payload,
                     bool retained) {
  if (settings_.discovery && topic == topics_.homeAssistantStatus()) {
    // Home Assistant has started again and forgotten what it was told.
    if (payload == kOnline) publishConfigs();
    return;
  }
  const Identity id{xapGetUID(), xapGetSource()};
  const bool send = topic == topics_.send();
  std::string level;
  if (!send && !topics_.commandLevel(topic, &level)) return;  // not one of ours
  // An empty payload clears a retained command (the broker passes it on
  // without the retain flag); it is no command itself.
  if (payload.empty()) return;
  // A retained command would be sent again at every subscription: only
  // what is published now is sent.
  if (retained) {
    if (retainedWarned_.size() < kRetainedWarnings && retainedWarned_.insert(topic).second)
      xapLog(XAP_LOG_WRN, "Not sending the retained command on %s", logText(topic).c_str());
    report(topic, "a retained command is not sent: publish commands without the "
                  "retain flag");
    return;
  }
  ShortMessage result;
  std::string target;
  if (send) {
    result = shortFromSendJson(payload, id);
  } else {
    if (!addressFromLevel(level, &target)) {
      result.error = "the topic level '" + level + "' is not an escaped address";
    } else {
      const auto endpoint = endpoints_.find(target);
      result = shortFromCommandJson(
          target, payload, id, endpoint != endpoints_.end() ? endpoint->second.range : 0);
    }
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
  if (xapSend(message.get()) != 0) {
    report(topic, "the message could not be sent");
    return;
  }
  if (!send && endpoints_.find(target) == endpoints_.end())
    xapLog(XAP_LOG_INF, "Sent the command on %s to %s, not heard yet",
           logText(topic).c_str(), logText(target).c_str());
}

// Limited, so that a flood of bad input floods neither the log nor the
// error topic: what is beyond the limit is counted in reportLimits.
void Bridge::report(const std::string &topic, const std::string &error) {
  ++refusedCommands_;
  const long now = xaptools::monotonicSeconds();
  if (now != reportSecond_) {
    reportSecond_ = now;
    reportsThisSecond_ = 0;
  }
  if (++reportsThisSecond_ > kReportsPerSecond) {
    ++reportsSuppressed_;
    return;
  }
  xapLog(XAP_LOG_ERR, "Refused the message on %s: %s", logText(topic).c_str(),
         logText(error).c_str());
  const nlohmann::ordered_json report = {{"topic", topic}, {"error", error}};
  // Refused while the bridge reads back (a retained command): it waits
  // with the messages.
  if (connection_.publish(topics_.error(), xaptools::jsonText(report), false) == Sent::Away &&
      connection_.syncing())
    connection_.enqueue(topics_.error(), xaptools::jsonText(report));
}

}  // namespace xapmqtt
