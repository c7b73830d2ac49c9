// The texts of xAP messages for the tests to send or to expect: a
// heartbeat as a device application sends it, and a message as the writer
// gives it back.
#pragma once

#include <string>

namespace xaptest {

struct Heartbeat {
  std::string uid = "FF123400";
  std::string cls = "xap-hbeat.alive";
  std::string source = "test.client.host";
  int interval = 60;
  int port = 3639;
  std::string pid = "10.9.0.1:1";
  int hop = 1;  // above 1: it crossed a bridge
};

inline std::string heartbeatText(const Heartbeat &hb) {
  return "xap-hbeat\n{\nv=13\nhop=" + std::to_string(hb.hop) + "\nuid=" + hb.uid + "\nclass=" + hb.cls +
         "\nsource=" + hb.source + "\ninterval=" + std::to_string(hb.interval) +
         "\nport=" + std::to_string(hb.port) + "\npid=" + hb.pid + "\n}\n";
}

// The heartbeat of the test client on host A that the hub tests register.
inline std::string clientHeartbeat(int port, int interval,
                                   const char *cls = "xap-hbeat.alive") {
  return heartbeatText({.cls = cls, .interval = interval, .port = port});
}

// A message from UID FF55AA00: its header (class, source and target when
// not empty), then body, the blocks as text.
inline std::string messageText(const std::string &cls, const std::string &source,
                               const std::string &target, const std::string &body) {
  std::string text = "xap-header\n{\nv=12\nhop=1\nuid=FF55AA00\nclass=" + cls +
                     "\nsource=" + source + "\n";
  if (!target.empty()) text += "target=" + target + "\n";
  return text + "}\n" + body;
}

}  // namespace xaptest
