// Sensors found and read in trees laid out as the kernel lays them out.
#include "sensor_tree.h"
#include "sensors.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace xapsensors;
using xapsensorstest::SensorTree;

TEST(SensorValues, AreWholeMillidegreesOnALineAndNothingElse) {
  const struct {
    const char *text;
    bool ok;
    long value;
  } cases[] = {
      {"41500\n", true, 41500},
      {"41500", true, 41500},
      {"-3250\n", true, -3250},
      {"0\n", true, 0},
      {"-273150", true, -273150},
      {"1000000", true, 1000000},
      {"", false, 0},
      {"\n", false, 0},
      {"41500 \n", false, 0},
      {" 41500", false, 0},
      {"41500\n\n", false, 0},
      {"+41500", false, 0},
      {"41.5", false, 0},
      {"4e4", false, 0},
      {"0x10", false, 0},
      {"41500\nt=1", false, 0},
      {"-273151", false, 0},
      {"1000001", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto &c : cases) {
    long value = LONG_MIN;
    EXPECT_EQ(parseMillidegrees(c.text, &value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : LONG_MIN) << '"' << c.text << '"';
  }
}

TEST(SensorValues, AreLevelsWithAtMostThreeDecimals) {
  const std::pair<long, const char *> cases[] = {
      {41500, "41.5"}, {-3250, "-3.25"}, {21125, "21.125"}, {40000, "40"},
      {-500, "-0.5"},  {0, "0"},         {7, "0.007"},      {-273150, "-273.15"},
  };
  for (const auto &[milli, text] : cases) EXPECT_EQ(levelText(milli), text) << milli;
}

TEST(SensorNames, AreSubAddressesMadeFromTheKernelsLabels) {
  const std::pair<const char *, const char *> cases[] = {
      {"cpu-thermal", "cpu-thermal"},
      {"Core 0", "core-0"},
      {"Package id 0", "package-id-0"},
      {"x86_pkg_temp", "x86_pkg_temp"},
      {"  a:b>c*d.e  ", "a-b-c-d-e"},  // no wildcard, colon or dot of its own
      {"caf\xC3\xA9\n=}{", "caf"},
      {"", "sensor"},
      {"***", "sensor"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345"},
      {"abcdefghijklmnopqrstuvwxyz01234 6789", "abcdefghijklmnopqrstuvwxyz01234"},
  };
  for (const auto &[label, name] : cases) EXPECT_EQ(endpointName(label), name) << label;
}

// A board as the kernel shows it: two zones (one of them with a hwmon
// device of its own, which is the zone again), a chip with labelled and
// unlabelled inputs, two chips of one name, probes and a bus master.
TEST(SensorDiscovery, FindsZonesHwmonInputsAndProbesByTheirLabels) {
  SensorTree tree;
  tree.zone(0, "cpu-thermal", "41500\n");
  tree.zone(1, "Board Temp", "30000\n");
  tree.file("sys/devices/virtual/thermal/thermal_zone0/hwmon0/name", "cpu_thermal\n");
  tree.file("sys/devices/virtual/thermal/thermal_zone0/hwmon0/temp1_input", "41500\n");
  tree.link("sys/class/hwmon/hwmon0",
            "../../devices/virtual/thermal/thermal_zone0/hwmon0");
  const std::string chip = "sys/devices/platform/coretemp.0/hwmon/hwmon1/";
  tree.file(chip + "name", "coretemp\n");
  tree.file(chip + "temp1_input", "50000\n");
  tree.file(chip + "temp1_label", "Package id 0\n");
  tree.file(chip + "temp10_input", "48000\n");
  tree.file(chip + "temp2_input", "49000\n");
  tree.file(chip + "temp2_label", "Core 0\n");
  tree.file(chip + "temp2_max", "100000\n");
  tree.file(chip + "tempx_input", "1\n");
  tree.link("sys/class/hwmon/hwmon1", "../../devices/platform/coretemp.0/hwmon/hwmon1");
  for (const char *n : {"2", "3"}) {
    const std::string nvme = std::string("sys/devices/nvme") + n + "/hwmon" + n + "/";
    tree.file(nvme + "name", "nvme\n");
    tree.file(nvme + "temp1_input", "35000\n");
    tree.file(nvme + "temp1_label", "Composite\n");
    tree.link(std::string("sys/class/hwmon/hwmon") + n,
              std::string("../../devices/nvme") + n + "/hwmon" + n);
  }
  // Long labels: the whole name fits a sub-address with a suffix.
  tree.file("sys/devices/long/hwmon4/name", std::string(40, 'a') + "\n");
  tree.file("sys/devices/long/hwmon4/temp1_input", "1000\n");
  tree.file("sys/devices/long/hwmon4/temp1_label", std::string(40, 'b') + "\n");
  tree.link("sys/class/hwmon/hwmon4", "../../devices/long/hwmon4");
  tree.probe("28-0000075a1b2c", SensorTree::slave("21125"));
  tree.probe("10-000801b5a4c3", SensorTree::slave("19000"));
  tree.file("sys/devices/w1_bus_master1/3b-0000001c2d3e/temperature", "-1250\n");
  tree.link("sys/bus/w1/devices/3b-0000001c2d3e",
            "../../../devices/w1_bus_master1/3b-0000001c2d3e");
  tree.link("sys/bus/w1/devices/w1_bus_master1", "../../../devices/w1_bus_master1");
  tree.probe("01-000012345678", "");  // a DS2401 serial number, no thermometer

  const Tree files(tree.root());
  std::vector<std::pair<std::string, std::string>> found;
  for (const Sensor &s : findSensors(files)) found.emplace_back(s.name, s.file);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"cpu-thermal", "sys/class/thermal/thermal_zone0/temp"},
      {"board-temp", "sys/class/thermal/thermal_zone1/temp"},
      {"coretemp.package-id-0", "sys/class/hwmon/hwmon1/temp1_input"},
      {"coretemp.core-0", "sys/class/hwmon/hwmon1/temp2_input"},
      {"coretemp.temp10", "sys/class/hwmon/hwmon1/temp10_input"},
      {"nvme.composite", "sys/class/hwmon/hwmon2/temp1_input"},
      {"nvme.composite-2", "sys/class/hwmon/hwmon3/temp1_input"},
      {std::string(32, 'a') + "." + std::string(23, 'b'),
       "sys/class/hwmon/hwmon4/temp1_input"},
      {"10-000801b5a4c3", "sys/bus/w1/devices/10-000801b5a4c3/w1_slave"},
      {"28-0000075a1b2c", "sys/bus/w1/devices/28-0000075a1b2c/w1_slave"},
      {"3b-0000001c2d3e", "sys/bus/w1/devices/3b-0000001c2d3e/temperature"},
  };
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(findSensors(Tree(tree.root() + "/sys/devices")).empty());
}

TEST(SensorReadings, OfProbesTrustOnlyAPassedCrcAndARealConversion) {
  const struct {
    std::string file;  // below the probe's directory
    std::string text;
    bool ok;
    long value;
    const char *problem;
  } cases[] = {
      {"w1_slave", SensorTree::slave("21125"), true, 21125, ""},
      {"w1_slave", SensorTree::slave("-10062"), true, -10062, ""},
      {"w1_slave", SensorTree::slave("21125", "NO"), false, 0, "CRC check failed"},
      {"w1_slave", SensorTree::slave("85000"), false, 0,
       "power-on value 85000, no conversion"},
      {"w1_slave", SensorTree::slave("21125x"), false, 0, "malformed w1_slave"},
      {"w1_slave", SensorTree::slave("99999999999999999999"), false, 0,
       "malformed w1_slave"},
      {"w1_slave", "72 01 4b 46 7f ff 0e 10 57 : crc=57 YES\n", false, 0,
       "malformed w1_slave"},
      {"w1_slave", "", false, 0, "malformed w1_slave"},
      {"w1_slave", "t=21125\n", false, 0, "malformed w1_slave"},
      {"temperature", "22500\n", true, 22500, ""},
      {"temperature", "85000\n", false, 0, "power-on value 85000, no conversion"},
      {"temperature", "22500 C\n", false, 0, "not a temperature"},
  };
  for (const auto &c : cases) {
    SensorTree tree;
    tree.file("sys/devices/w1_bus_master1/28-0000075a1b2c/" + c.file, c.text);
    tree.link("sys/bus/w1/devices/28-0000075a1b2c",
              "../../../devices/w1_bus_master1/28-0000075a1b2c");
    const Tree files(tree.root());
    const std::vector<Sensor> sensors = findSensors(files);
    ASSERT_EQ(sensors.size(), 1u) << c.text;
    const Reading reading = readSensor(files, sensors[0]);
    EXPECT_EQ(reading.ok, c.ok) << c.text;
    EXPECT_EQ(reading.ok ? reading.millidegrees : 0, c.value) << c.text;
    EXPECT_EQ(reading.problem, c.problem) << c.text;
  }
}

TEST(SensorReadings, OfAZoneOrChipThatIsGoneOrBrokenHaveNoValue) {
  SensorTree tree;
  tree.zone(0, "cpu-thermal", "41500\n");
  const Tree files(tree.root());
  const Sensor zone = findSensors(files).at(0);
  EXPECT_TRUE(readSensor(files, zone).ok);
  tree.file("sys/devices/virtual/thermal/thermal_zone0/temp", "");
  EXPECT_EQ(readSensor(files, zone).problem, "not a temperature");
  tree.file("sys/devices/virtual/thermal/thermal_zone0/temp",
            std::string(Tree::kMaxFile + 1, '1'));
  EXPECT_EQ(readSensor(files, zone).problem, "too long");
  tree.remove("sys/devices/virtual/thermal/thermal_zone0");
  EXPECT_EQ(readSensor(files, zone).problem, "missing");
}

}  // namespace
