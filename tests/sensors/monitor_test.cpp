// What xap-sensors announces from poll to poll, and what it logs.
#include "monitor.h"
#include "sensor_tree.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace xapsensors;
using xapsensorstest::SensorTree;
using xaptest::captureLog;

constexpr const char *kProbe = "28-0000075a1b2c";
constexpr const char *kProbeFile = "sys/devices/w1_bus_master1/28-0000075a1b2c/w1_slave";
constexpr const char *kZoneFile = "sys/devices/virtual/thermal/thermal_zone0/temp";

// One poll, the announced values marked as sent: "name=level" or
// "name=?" per endpoint announced, in order.
std::vector<std::string> poll(Monitor &monitor, std::string *log = nullptr) {
  std::vector<std::string> sent;
  const std::string out = captureLog(
      [&] {
        for (const size_t i : monitor.poll().announce) {
          const SensorEndpoint &e = monitor.endpoints()[i];
          sent.push_back(e.name + "=" + (e.known ? levelText(e.value) : "?"));
          monitor.announced(i);
        }
      },
      XAP_LOG_INF);
  if (log != nullptr) *log = out;
  return sent;
}

using Sent = std::vector<std::string>;

TEST(SensorMonitor, AnnouncesMovesBeyondTheThresholdAndLostAndReturningProbes) {
  SensorTree tree;
  tree.zone(0, "cpu-thermal", "41500\n");
  tree.probe(kProbe, SensorTree::slave("21125"));
  const Tree files(tree.root());
  Monitor monitor(files, "", 500);
  std::string log;

  EXPECT_EQ(poll(monitor, &log), (Sent{"cpu-thermal=41.5", "28-0000075a1b2c=21.125"}));
  EXPECT_NE(log.find("Sensor cpu-thermal (ID "), std::string::npos) << log;
  // Within the threshold, and exactly at it: nothing; beyond it: an event
  // from the value last announced, not from the last read.
  tree.file(kZoneFile, "41900\n");
  EXPECT_EQ(poll(monitor), Sent{});
  tree.file(kZoneFile, "42000\n");
  EXPECT_EQ(poll(monitor), Sent{});
  tree.file(kZoneFile, "42001\n");
  EXPECT_EQ(poll(monitor), Sent{"cpu-thermal=42.001"});
  tree.file(kZoneFile, "41000\n");
  EXPECT_EQ(poll(monitor), Sent{"cpu-thermal=41"});

  // A failed CRC, then the probe unplugged: unknown once, logged once.
  tree.file(kProbeFile, SensorTree::slave("21125", "NO"));
  EXPECT_EQ(poll(monitor, &log), Sent{"28-0000075a1b2c=?"});
  EXPECT_NE(log.find("[wrn]"), std::string::npos) << log;
  EXPECT_NE(log.find("Sensor 28-0000075a1b2c: CRC check failed"), std::string::npos)
      << log;
  tree.unplug(kProbe);
  EXPECT_EQ(poll(monitor, &log), Sent{});
  EXPECT_EQ(log, "");
  EXPECT_EQ(monitor.endpoints().size(), 2u);
  tree.probe(kProbe, SensorTree::slave("85000"));
  EXPECT_EQ(poll(monitor, &log), Sent{});
  EXPECT_EQ(log, "");

  // Back with a value: announced even within the threshold of the last.
  tree.probe(kProbe, SensorTree::slave("21000"));
  EXPECT_EQ(poll(monitor, &log), Sent{"28-0000075a1b2c=21"});
  EXPECT_NE(log.find("Sensor 28-0000075a1b2c reads again: 21"), std::string::npos) << log;
}

TEST(SensorMonitor, AddsAProbePluggedInLaterAndKeepsEachEndpointsId) {
  SensorTree tree;
  tree.zone(0, "cpu-thermal", "41500\n");
  // The bus, which its driver makes before any probe is plugged in.
  tree.file("sys/devices/w1_bus_master1/w1_master_slave_count", "0\n");
  tree.link("sys/bus/w1/devices/w1_bus_master1", "../../../devices/w1_bus_master1");
  const Tree files(tree.root());
  Monitor monitor(files, "", 500);
  EXPECT_EQ(poll(monitor), Sent{"cpu-thermal=41.5"});
  tree.probe(kProbe, SensorTree::slave("-3250"));
  const Monitor::Poll next = monitor.poll();
  EXPECT_EQ(next.added, std::vector<size_t>{1});
  EXPECT_EQ(next.announce, std::vector<size_t>{1});

  // The IDs come from the names alone: a board that finds the probe first,
  // or alone, gives it the same ID, and so does the next start.
  SensorTree other;
  other.probe(kProbe, SensorTree::slave("-3250"));
  const Tree otherFiles(other.root());
  Monitor fresh(otherFiles, "", 500);
  poll(fresh);
  EXPECT_EQ(fresh.endpoints().at(0).id, monitor.endpoints().at(1).id);
  for (const SensorEndpoint &e : monitor.endpoints()) {
    EXPECT_GE(e.id, 1);
    EXPECT_LE(e.id, 255);
  }
}

TEST(SensorIds, ComeFromTheNameAndStepOverTakenOnes) {
  bool taken[256] = {};
  taken[0] = true;
  const int id = defaultId("cpu-thermal", taken);
  EXPECT_EQ(defaultId("cpu-thermal", taken), id);
  taken[id] = true;
  EXPECT_EQ(defaultId("cpu-thermal", taken), id % 255 + 1);
  for (bool &t : taken) t = true;
  EXPECT_EQ(defaultId("cpu-thermal", taken), 0);
}

TEST(SensorMonitor, NamesAndIdsFromTheIniFileWin) {
  SensorTree tree;
  tree.zone(0, "cpu-thermal", "41500\n");
  tree.zone(1, "gpu-thermal", "40000\n");
  tree.probe(kProbe, SensorTree::slave("21125"));
  bool none[256] = {};
  none[0] = true;
  // The zone found first would take the probe's pinned ID by default.
  char pin[3];
  std::snprintf(pin, sizeof pin, "%02x",
                static_cast<unsigned>(defaultId("cpu-thermal", none)));
  const std::string ini = tree.dir().file(
      "sensors.ini", std::string("[sensor:28-0000075a1b2c]\nname=Garden Pond\nid=") +
                         pin +
                         "\n[sensor:gpu-thermal]\nname=garden-pond\nid=100\n"
                         "[sensor:cpu-thermal]\nid=" +
                         pin + "\n");
  const Tree files(tree.root());
  std::unique_ptr<Monitor> monitor;
  const std::string made = captureLog(
      [&] { monitor = std::make_unique<Monitor>(files, ini, 500); }, XAP_LOG_WRN);
  std::string log;
  poll(*monitor, &log);
  const std::vector<SensorEndpoint> &e = monitor->endpoints();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "cpu-thermal");
  EXPECT_NE(e[0].id, e[2].id);
  // One name for two: the sensor found first has it, the other keeps
  // its own.
  EXPECT_EQ(e[1].name, "garden-pond");
  EXPECT_EQ(e[2].name, "28-0000075a1b2c");
  EXPECT_EQ(e[2].id, std::strtol(pin, nullptr, 16));
  EXPECT_NE(made.find("Bad id '100' in [sensor:gpu-thermal]"), std::string::npos) << made;
  EXPECT_NE(log.find("Sensor 28-0000075a1b2c: the name garden-pond is taken"),
            std::string::npos)
      << log;
  EXPECT_NE(
      made.find("Sensor cpu-thermal: ID " + std::string(1, char(std::toupper(pin[0]))) +
                char(std::toupper(pin[1])) + " is given to another sensor"),
      std::string::npos)
      << made;
}

}  // namespace
