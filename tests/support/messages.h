// The text of a heartbeat as a device application sends it, for the tests
// to send or to expect.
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
};

inline std::string heartbeatText(const Heartbeat &hb) {
  return "xap-hbeat\n{\nv=13\nhop=1\nuid=" + hb.uid + "\nclass=" + hb.cls +
         "\nsource=" + hb.source + "\ninterval=" + std::to_string(hb.interval) +
         "\nport=" + std::to_string(hb.port) + "\npid=" + hb.pid + "\n}\n";
}

// The heartbeat of the test client on host A that the hub tests register.
inline std::string clientHeartbeat(int port, int interval,
                                   const char *cls = "xap-hbeat.alive") {
  return heartbeatText({.cls = cls, .interval = interval, .port = port});
}

}  // namespace xaptest
