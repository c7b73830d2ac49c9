// A tree of sensor files laid out as the kernel lays out sysfs: the class
// directories hold links into sys/devices, where the files are.
#pragma once

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace xapsensorstest {

class SensorTree {
 public:
  SensorTree() { std::filesystem::create_directories(root()); }

  // The root of the tree, a directory below the test's own.
  std::string root() const { return dir_.path("root"); }
  // The test's directory, which holds the root.
  const xaptest::TempDir &dir() const { return dir_; }

  // Writes text to path below the root, making its directories.
  void file(const std::string &path, const std::string &text) const {
    const std::filesystem::path full = root() + "/" + path;
    std::filesystem::create_directories(full.parent_path());
    xaptest::writeFile(full.string(), text);
  }
  // A symbolic link at path below the root to target, as given, in place
  // of what was there.
  void link(const std::string &path, const std::string &target) const {
    const std::filesystem::path full = root() + "/" + path;
    std::filesystem::create_directories(full.parent_path());
    std::filesystem::remove(full);
    std::filesystem::create_symlink(target, full);
  }
  void remove(const std::string &path) const {
    std::filesystem::remove_all(root() + "/" + path);
  }

  // Thermal zone N of the given type at millidegrees, linked from
  // sys/class/thermal as the kernel links it.
  void zone(int n, const std::string &type, const std::string &temp) const {
    const std::string zone = "thermal_zone" + std::to_string(n);
    const std::string dir = "sys/devices/virtual/thermal/" + zone;
    file(dir + "/type", type + "\n");
    file(dir + "/temp", temp);
    link("sys/class/thermal/" + zone, "../../devices/virtual/thermal/" + zone);
  }
  // A DS18B20 probe with the given w1_slave text on bus master 1.
  void probe(const std::string &id, const std::string &slave) const {
    const std::string dir = "sys/devices/w1_bus_master1/" + id;
    file(dir + "/w1_slave", slave);
    link("sys/bus/w1/devices/" + id, "../../../devices/w1_bus_master1/" + id);
  }
  void unplug(const std::string &id) const {
    remove("sys/bus/w1/devices/" + id);
    remove("sys/devices/w1_bus_master1/" + id);
  }

  // A w1_slave text whose CRC check says crc (YES or NO) and whose value
  // is t.
  static std::string slave(const std::string &t, const std::string &crc = "YES") {
    return "72 01 4b 46 7f ff 0e 10 57 : crc=57 " + crc +
           "\n72 01 4b 46 7f ff 0e 10 57 t=" + t + "\n";
  }

 private:
  xaptest::TempDir dir_;
};

}  // namespace xapsensorstest
