// A tree of sensor files laid out as the kernel lays out sysfs: the class
// directories hold links into sys/devices, where the files are; and the
// files of whole boards, a Raspberry Pi 4's among them.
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

// What both boards have in proc.
inline void procFiles(const SensorTree &tree, const std::string &swapTotal,
                      const std::string &swapFree) {
  tree.file("proc/stat",
            "cpu  1000 0 500 8000 500 0 0 0 0 0\ncpu0 250 0 125 2000 125 0 0 0 0 0\n"
            "intr 12345 0 0\n");
  tree.file("proc/loadavg", "0.52 0.58 0.59 1/467 12345\n");
  tree.file("proc/meminfo",
            "MemTotal:        3884096 kB\nMemFree:         2000000 kB\n"
            "MemAvailable:    2913072 kB\nBuffers:           61232 kB\n"
            "SwapCached:            0 kB\nSwapTotal:       " +
                swapTotal + " kB\nSwapFree:        " + swapFree +
                " kB\nHugePagesize:       2048 kB\n");
  tree.file("proc/uptime", "3600.50 14000.00\n");
  tree.file("proc/self/mounts",
            "/dev/root / ext4 rw,noatime 0 0\nproc /proc proc rw 0 0\n");
}

// An interface of the board at dir below sys/devices, with its counters.
inline void interface(const SensorTree &tree, const std::string &name,
                      const std::string &dir, const std::string &operstate) {
  const std::string real = "sys/devices/" + dir + "/net/" + name;
  tree.file(real + "/statistics/rx_bytes", "1000000\n");
  tree.file(real + "/statistics/tx_bytes", "500000\n");
  tree.file(real + "/operstate", operstate + "\n");
  tree.link("sys/class/net/" + name, "../../devices/" + dir + "/net/" + name);
}

inline void wireless(const SensorTree &tree, const std::string &line) {
  tree.file("proc/net/wireless",
            "Inter-| sta-|   Quality        |   Discarded packets               | Missed "
            "| WE\n face | tus | link level noise |  nwid  crypt   frag  retry   misc | "
            "beacon | 22\n" +
                line + "\n");
}

// An IIO device: its directory below sys/devices, linked from the bus.
inline std::string iio(const SensorTree &tree, int n, const std::string &dir,
                       const std::string &name) {
  const std::string device = "iio:device" + std::to_string(n);
  const std::string real = "sys/devices/" + dir + "/" + device;
  tree.file(real + "/name", name + "\n");
  tree.link("sys/bus/iio/devices/" + device, "../../../devices/" + dir + "/" + device);
  return real;
}

// A Raspberry Pi 4 on Raspberry Pi OS: its SoC's zone, the firmware's
// throttling bits, one cpufreq policy for its four cores, Ethernet and
// Wi-Fi (and loopback, which is virtual), a BME280 on I2C.
inline void raspberryPi4(const SensorTree &tree) {
  procFiles(tree, "102396", "76797");
  tree.zone(0, "cpu-thermal", "41500\n");
  tree.file("sys/devices/system/cpu/cpufreq/policy0/scaling_cur_freq", "1500000\n");
  tree.file("sys/devices/platform/soc/soc:firmware/get_throttled", "50000\n");
  interface(tree, "eth0", "platform/scb/fd580000.ethernet", "up");
  interface(tree, "wlan0", "platform/soc/fe300000.mmcnr/mmc_host/mmc1/mmc1:0001", "up");
  interface(tree, "lo", "virtual", "unknown");
  wireless(tree,
           " wlan0: 0000   55.  -55.  -256        0      0      0      0     12   0");
  const std::string bme =
      iio(tree, 0, "platform/soc/fe804000.i2c/i2c-1/1-0076", "bme280");
  tree.file(bme + "/in_temp_input", "21500\n");
  tree.file(bme + "/in_humidityrelative_input", "45123\n");
  tree.file(bme + "/in_pressure_input", "101.325000000\n");
}

}  // namespace xapsensorstest
