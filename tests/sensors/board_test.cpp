// The board's own state: each file form's parser on the texts the kernel
// writes, and every group read from trees laid out as a Raspberry Pi 4
// and an x86 board lay them out, with values computed by hand.
#include "board.h"
#include "monitor.h"
#include "sensor_tree.h"
#include "settings.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace xapsensors;
using namespace xapsensorstest;
using xaptest::captureLog;
using Sent = std::vector<std::string>;

// 2027-01-15T08:00:00Z, in ms.
constexpr std::int64_t kWall = 1800000000000;

// Polls every group once at now, the announced values marked as sent:
// "name=value" (or "name=?"), sorted.
Sent pollAll(Monitor &monitor, std::int64_t now = 0, std::string *log = nullptr) {
  Sent sent;
  const std::string out = captureLog(
      [&] {
        for (size_t g = 0; g < monitor.groupCount(); ++g)
          for (const size_t i : monitor.poll(g, now, kWall).announce) {
            const SensorEndpoint &e = monitor.endpoints()[i];
            char text[64];
            sent.push_back(
                e.name + "=" +
                (e.known ? valueText(*e.metric, e.value, text, sizeof text) : "?"));
            monitor.announced(i);
          }
      },
      XAP_LOG_INF);
  if (log != nullptr) *log = out;
  std::sort(sent.begin(), sent.end());
  return sent;
}

// Sorted, as pollAll gives them.
Sent sorted(Sent sent) {
  std::sort(sent.begin(), sent.end());
  return sent;
}

// Every group on, reading at any change, with no disk (its values are the
// file system's where the test runs; DiskSpace measures them).
Settings everything() {
  Settings settings;
  for (GroupSettings &group : settings.groups) group.threshold = 0;
  settings.groups[static_cast<size_t>(GroupId::Disk)].enabled = false;
  return settings;
}

TEST(BoardState, OfARaspberryPi4) {
  SensorTree tree;
  raspberryPi4(tree);
  const Tree files(tree.root());
  Monitor monitor(files, everything());
  std::string log;
  // The first read: what needs two samples is unknown, and not a fault.
  EXPECT_EQ(pollAll(monitor, 0, &log), sorted({"bme280.humidity=45.123",
                                               "bme280.pressure=1013.25",
                                               "bme280.temperature=21.5",
                                               "boot=2027-01-15T07:00:00+00:00",
                                               "cpu-thermal=41.5",
                                               "cpu.clock=1500",
                                               "cpu.use=?",
                                               "load.1=0.52",
                                               "load.15=0.59",
                                               "load.5=0.58",
                                               "memory.available=2844.796",
                                               "memory.used=25",
                                               "net.eth0.link=on",
                                               "net.eth0.rx=?",
                                               "net.eth0.tx=?",
                                               "net.wlan0.link=on",
                                               "net.wlan0.rx=?",
                                               "net.wlan0.signal=-55",
                                               "net.wlan0.tx=?",
                                               "power.throttled=off",
                                               "power.throttled-since-boot=on",
                                               "power.under-voltage=off",
                                               "power.under-voltage-since-boot=on",
                                               "swap.used=25"}));
  EXPECT_EQ(log.find("[wrn]"), std::string::npos) << log;

  // Ten seconds later: 1500 ticks of which 700 idle, 125000 bytes in and
  // 5000 out; under-voltage now.
  tree.file("proc/stat", "cpu  1600 0 700 8600 600 0 0 0 0 0\n");
  tree.file("sys/devices/platform/scb/fd580000.ethernet/net/eth0/statistics/rx_bytes",
            "1125000\n");
  tree.file("sys/devices/platform/scb/fd580000.ethernet/net/eth0/statistics/tx_bytes",
            "505000\n");
  tree.file("sys/devices/platform/soc/soc:firmware/get_throttled", "0x50001\n");
  EXPECT_EQ(pollAll(monitor, 10000),
            (Sent{"cpu.use=53.333", "net.eth0.rx=12.5", "net.eth0.tx=0.5",
                  "net.wlan0.rx=0", "net.wlan0.tx=0", "power.under-voltage=on"}));

  // What each value is, for the BSC keys.
  for (const SensorEndpoint &e : monitor.endpoints()) {
    SCOPED_TRACE(e.name);
    const bool room = e.name.starts_with("bme280.") || e.name == "cpu-thermal";
    EXPECT_EQ(e.metric->diagnostic, !room);
    if (e.name == "power.under-voltage") {
      EXPECT_STREQ(e.metric->kind, "problem");
    }
    if (e.name == "net.eth0.rx") {
      EXPECT_STREQ(e.metric->unit, "kB/s");
    }
    if (e.name == "bme280.pressure") {
      EXPECT_STREQ(e.metric->unit, "hPa");
    }
    if (e.name == "boot") {
      EXPECT_EQ(e.metric->shape, Shape::Time);
    }
  }
}

// An x86 board: four cpufreq policies, a Super I/O chip's fans, a wired
// and a wireless card (an old driver's level, counted from 256), a
// container bridge (virtual), no swap, no firmware bits, and an IIO
// humidity sensor that gives raw counts with a scale and an offset.
TEST(BoardState, OfAnX86Board) {
  SensorTree tree;
  procFiles(tree, "0", "0");
  for (const auto &[policy, khz] : {std::pair{"0", "800000"}, std::pair{"1", "3400000"},
                                    std::pair{"2", "1200000"}, std::pair{"3", "4200123"}})
    tree.file(std::string("sys/devices/system/cpu/cpufreq/policy") + policy +
                  "/scaling_cur_freq",
              std::string(khz) + "\n");
  tree.file("sys/devices/platform/nct6775.656/hwmon/hwmon2/name", "nct6775\n");
  tree.file("sys/devices/platform/nct6775.656/hwmon/hwmon2/fan1_input", "1200\n");
  tree.file("sys/devices/platform/nct6775.656/hwmon/hwmon2/fan2_input", "0\n");
  tree.file("sys/devices/platform/nct6775.656/hwmon/hwmon2/fan10_input", "650\n");
  tree.file("sys/devices/platform/nct6775.656/hwmon/hwmon2/fan10_label", "Pump\n");
  tree.link("sys/class/hwmon/hwmon2", "../../devices/platform/nct6775.656/hwmon/hwmon2");
  interface(tree, "enp3s0", "pci0000:00/0000:00:1c.0/0000:03:00.0", "down");
  interface(tree, "wlp2s0", "pci0000:00/0000:00:1c.1/0000:02:00.0", "dormant");
  interface(tree, "docker0", "virtual", "up");
  wireless(tree, "wlp2s0: 0000   54.  201.  0        0      0      0      0     0   0");
  const std::string hts = iio(tree, 1, "pci0000:00/0000:00:15.0/i2c-0/0-005f", "hts221");
  tree.file(hts + "/in_temp_raw", "1075\n");
  tree.file(hts + "/in_temp_offset", "1075\n");
  tree.file(hts + "/in_temp_scale", "10.000000\n");
  tree.file(hts + "/in_pressure_raw", "25331\n");
  tree.file(hts + "/in_pressure_scale", "0.004\n");
  // A raw count without its scale is no value.
  tree.file(hts + "/in_humidityrelative_raw", "4512\n");

  const Tree files(tree.root());
  Monitor monitor(files, everything());
  EXPECT_EQ(pollAll(monitor, 0), sorted({"boot=2027-01-15T07:00:00+00:00",
                                         "cpu.clock=4200.123",
                                         "cpu.use=?",
                                         "hts221.pressure=1013.24",
                                         "hts221.temperature=21.5",
                                         "load.1=0.52",
                                         "load.15=0.59",
                                         "load.5=0.58",
                                         "memory.available=2844.796",
                                         "memory.used=25",
                                         "net.enp3s0.link=off",
                                         "net.enp3s0.rx=?",
                                         "net.enp3s0.tx=?",
                                         "net.wlp2s0.link=off",
                                         "net.wlp2s0.rx=?",
                                         "net.wlp2s0.signal=-55",
                                         "net.wlp2s0.tx=?",
                                         "nct6775.fan1=1200",
                                         "nct6775.fan2=0",
                                         "nct6775.pump=650"}));
  // A counter that went back (a driver reloaded) gives no rate, and is
  // not a fault either.
  tree.file(
      "sys/devices/pci0000:00/0000:00:1c.0/0000:03:00.0/net/enp3s0/statistics/rx_bytes",
      "10\n");
  std::string log;
  const Sent next = pollAll(monitor, 5000, &log);
  EXPECT_EQ(std::count(next.begin(), next.end(), "net.enp3s0.rx=?"), 0) << log;
  EXPECT_NE(std::find(next.begin(), next.end(), "net.enp3s0.tx=0"), next.end());
  EXPECT_EQ(log.find("[wrn]"), std::string::npos) << log;
}

TEST(BoardState, AFailingValueIsUnknownAndLoggedOnceAndAnAbsentGroupHasNone) {
  SensorTree tree;
  raspberryPi4(tree);
  tree.remove("sys/devices/platform/soc/soc:firmware");
  // Without the firmware's file, the hwmon alarm of newer kernels: the
  // under-voltage now, nothing since boot.
  tree.file("sys/devices/platform/soc/soc:firmware/raspberrypi-hwmon/hwmon/hwmon1/name",
            "rpi_volt\n");
  tree.file(
      "sys/devices/platform/soc/soc:firmware/raspberrypi-hwmon/hwmon/hwmon1/"
      "in0_lcrit_alarm",
      "1\n");
  tree.link("sys/class/hwmon/hwmon1",
            "../../devices/platform/soc/soc:firmware/raspberrypi-hwmon/hwmon/hwmon1");
  Settings settings = everything();
  settings.groups[static_cast<size_t>(GroupId::Network)].enabled = false;
  const Tree files(tree.root());
  Monitor monitor(files, settings);
  const Sent first = pollAll(monitor);
  EXPECT_NE(std::find(first.begin(), first.end(), "power.under-voltage=on"), first.end());
  for (const std::string &sent : first) {
    EXPECT_FALSE(sent.starts_with("power.") && sent != "power.under-voltage=on") << sent;
    EXPECT_FALSE(sent.starts_with("net.eth0")) << sent;
  }

  const std::string bme =
      "sys/devices/platform/soc/fe804000.i2c/i2c-1/1-0076/iio:device0/"
      "in_humidityrelative_input";
  tree.file(bme, "busy\n");
  std::string log;
  EXPECT_EQ(pollAll(monitor, 1000, &log), Sent{"bme280.humidity=?"});
  EXPECT_NE(log.find("[wrn]"), std::string::npos) << log;
  EXPECT_NE(log.find("Sensor bme280.humidity: not a number"), std::string::npos) << log;
  EXPECT_EQ(pollAll(monitor, 2000, &log), Sent{});
  EXPECT_EQ(log.find("[wrn]"), std::string::npos) << log;
  tree.file(bme, "50000\n");
  EXPECT_EQ(pollAll(monitor, 3000, &log), Sent{"bme280.humidity=50"});
  EXPECT_NE(log.find("Sensor bme280.humidity reads again: 50"), std::string::npos) << log;
}

// A tree made to hurt: more interfaces, IIO devices and mounts than are
// taken, names that are no sub-addresses and break log lines, a FIFO where
// a proc file should be, a file longer than a page. Every count stays
// bounded, every name is a valid sub-address, the log shows the names
// escaped, and nothing blocks.
TEST(BoardState, HostileTreesAreBoundedAndTheirNamesTamed) {
  SensorTree tree;
  for (int n = 0; n < 40; ++n)
    interface(tree, "eth" + std::to_string(100 + n),
              "pci0000:00/0000:00:1c." + std::to_string(n), "up");
  interface(tree, "evil\nname: x", "pci0000:00/0000:00:1d.0", "up");
  for (int n = 0; n < 20; ++n) {
    const std::string dir = iio(tree, 10 + n, "platform/i2c/" + std::to_string(n),
                                n == 0 ? "BME 280/\x1b[31m" : "bme280");
    tree.file(dir + "/in_temp_input", "21000\n");
  }
  std::string mounts;
  for (int n = 0; n < 100; ++n)
    mounts +=
        "/dev/sd" + std::to_string(n) + " /m/" + std::to_string(n) + " ext4 rw 0 0\n";
  tree.file("proc/self/mounts", mounts);
  ASSERT_EQ(mkfifo((tree.root() + "/proc/stat").c_str(), 0600), 0);
  tree.file("proc/meminfo", "MemTotal: 100 kB\n" + std::string(Tree::kMaxFile, ' '));

  Settings settings = everything();
  settings.groups[static_cast<size_t>(GroupId::Disk)].enabled = true;
  const Tree files(tree.root());
  Monitor monitor(files, settings);
  std::string log;
  pollAll(monitor, 0, &log);
  size_t interfaces = 0, sensors = 0, disks = 0;
  for (const SensorEndpoint &e : monitor.endpoints()) {
    SCOPED_TRACE(e.name);
    interfaces += e.name.ends_with(".link");
    sensors += e.name.find(".temperature") != std::string::npos;
    disks += e.name.ends_with(".used");
    EXPECT_LE(e.name.size(), 63u);
    for (const char c : e.name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_');
    EXPECT_FALSE(e.name.starts_with("cpu.use") || e.name.starts_with("memory."))
        << "read";
  }
  EXPECT_EQ(interfaces, kMaxInterfaces);
  EXPECT_EQ(sensors, kMaxDevices);
  EXPECT_EQ(disks, kMaxMounts);
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find("evil\nname"), std::string::npos) << log;
  bool found = false;
  for (const SensorEndpoint &e : monitor.endpoints())
    found = found || e.name == "bme-280-31m.temperature";
  EXPECT_TRUE(found);
}

TEST(BoardParsers, ReadEachFileFormAndRefuseWhatIsNotOfIt) {
  CpuTimes before, after;
  ASSERT_TRUE(parseCpuTimes("cpu  1000 0 500 8000 500 0 0 0 0 0\n", &before));
  ASSERT_TRUE(parseCpuTimes("cpu  1600 0 700 8600 600 0 0 0 0 0", &after));
  std::int64_t use = 0;
  ASSERT_TRUE(cpuUse(before, after, &use));
  EXPECT_EQ(use, 53333);
  EXPECT_FALSE(cpuUse(after, before, &use));  // counters back
  EXPECT_FALSE(cpuUse(after, after, &use));   // no tick
  for (const char *bad :
       {"cpu0 1 2 3 4\n", "cpu  1 2 3\n", "cpu  1 2 x 4\n", "", "intr 1"})
    EXPECT_FALSE(parseCpuTimes(bad, &before)) << bad;

  std::int64_t loads[3] = {};
  EXPECT_TRUE(parseLoad("12.00 0.05 1.5 3/100 99\n", loads));
  EXPECT_EQ(loads[0], 12000);
  EXPECT_EQ(loads[2], 1500);
  for (const char *bad : {"0.5 0.5\n", "nan 1 1 1/1 1", "-1 0 0 1/1 1", ""})
    EXPECT_FALSE(parseLoad(bad, loads)) << bad;

  Memory memory;
  EXPECT_FALSE(
      parseMemory("MemTotal: 100 kB\nMemFree: 50 kB\n", &memory));  // before 3.14
  EXPECT_FALSE(
      parseMemory("MemTotal: 100 MB\nMemAvailable: 5 kB\nSwapTotal: 0 kB\n"
                  "SwapFree: 0 kB\n",
                  &memory));
  // Four lines, but one key four times: no available memory was said.
  EXPECT_FALSE(parseMemory(
      "MemTotal: 100 kB\nMemTotal: 100 kB\nMemTotal: 100 kB\nMemTotal: 100 kB\n",
      &memory));

  const std::string table =
      "Inter-| sta-|   Quality\n face | tus | link level noise\n"
      " wlan0: 0000   70.  -40.  -256  0 0 0 0 0 0\n"
      "wlan10: 0000   20.  190.  0  0 0 0 0 0 0\n";
  std::int64_t signal = 0;
  EXPECT_TRUE(parseWireless(table, "wlan0", &signal));
  EXPECT_EQ(signal, -40000);
  EXPECT_TRUE(parseWireless(table, "wlan10", &signal));
  EXPECT_EQ(signal, -66000);
  EXPECT_FALSE(parseWireless(table, "wlan1", &signal));
  EXPECT_FALSE(parseWireless(table, "face |", &signal));

  std::uint32_t bits = 0;
  EXPECT_TRUE(parseThrottled("50005\n", &bits));
  EXPECT_EQ(bits, 0x50005u);
  EXPECT_TRUE(parseThrottled("0x0\n", &bits));
  EXPECT_EQ(bits, 0u);
  for (const char *bad : {"", "0x", "5000g\n", "-1\n", "123456789\n"})
    EXPECT_FALSE(parseThrottled(bad, &bits)) << bad;

  double number = 0;
  EXPECT_TRUE(parseNumber("100.327000000\n", &number));
  EXPECT_DOUBLE_EQ(number, 100.327);
  for (const char *bad : {"", "1e3", "inf\n", "1 2", "12\n\n"})
    EXPECT_FALSE(parseNumber(bad, &number)) << bad;
}

TEST(BoardParsers, TheMountTableGivesEachDataFileSystemOnce) {
  const std::vector<Mount> table = parseMounts(
      "/dev/mmcblk0p2 / ext4 rw,noatime 0 0\n"
      "devtmpfs /dev devtmpfs rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /run tmpfs rw,nosuid 0 0\n"
      "/dev/mmcblk0p1 /boot/firmware vfat rw 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "/dev/sda1 /media/My\\040Disk ext4 rw 0 0\n"
      "/dev/mmcblk0p2 /var/lib/docker ext4 rw 0 0\n"  // a bind mount of the root
      "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
      "broken line\n"
      "tmpfs /tmp tmpfs rw 0 0\n",
      32);
  ASSERT_EQ(table.size(), 11u);
  EXPECT_EQ(table[7].point, "/media/My Disk");
  std::vector<std::string> points;
  for (const Mount &mount : dataMounts(table, {"/tmp", "/", "/nowhere"}))
    points.push_back(mountName(mount.point));
  EXPECT_EQ(points,
            (std::vector<std::string>{"root", "boot-firmware", "media-my-disk", "tmp"}));
  EXPECT_EQ(
      parseMounts(
          std::string(100, 'x') + "\n/dev/a /a ext4 rw 0 0\n/dev/b /b ext4 rw 0 0\n", 1)
          .size(),
      1u);
}

// Disk space measured on real file systems: tmpfs mounts of known sizes
// in a mount namespace of the test's own (inside the user namespace of a
// private network when not root), listed in the settings and filled to a
// known share, below a root whose mount table also holds a block device,
// pseudo-file systems and a bind duplicate.
TEST(DiskSpace, OfListedTmpfsMountsFilledToAKnownShare) {
  xaptest::PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  // A process of several threads (as under an emulator, whose threads
  // share its file system context) cannot have a mount namespace of its
  // own.
  if (unshare(CLONE_NEWNS) != 0) {
    if (errno == EINVAL)
      GTEST_SKIP() << "no mount namespace for a process of several threads";
    FAIL() << std::strerror(errno);
  }
  // Nothing mounted here reaches the namespace the test came from.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
  SensorTree tree;
  tree.file("proc/self/mounts",
            "/dev/sda2 / ext4 rw,relatime 0 0\n"
            "proc /proc proc rw 0 0\n"
            "sysfs /sys sysfs rw 0 0\n"
            "tmpfs /mnt/quarter tmpfs rw 0 0\n"
            "tmpfs /mnt/empty\\040one tmpfs rw 0 0\n"
            "/dev/sda2 /srv/bind ext4 rw,relatime 0 0\n");
  const std::string quarter = tree.root() + "/mnt/quarter";
  const std::string empty = tree.root() + "/mnt/empty one";
  std::filesystem::create_directories(quarter);
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(tree.root() + "/srv/bind");
  ASSERT_EQ(mount("tmpfs", quarter.c_str(), "tmpfs", 0, "size=4m"), 0)
      << std::strerror(errno);
  ASSERT_EQ(mount("tmpfs", empty.c_str(), "tmpfs", 0, "size=8m"), 0)
      << std::strerror(errno);
  // A page-sized multiple: tmpfs counts whole pages.
  xaptest::writeFile(quarter + "/data", std::string(1024 * 1024, 'x'));

  Settings settings;
  std::string why;
  // A blank in a listed point is written as in the mount table.
  ASSERT_TRUE(
      setGroup(&settings, "disk", "mounts", "/mnt/quarter  /mnt/empty\\040one", &why))
      << why;
  EXPECT_EQ(settings.mounts[1], "/mnt/empty one");
  for (size_t g = 0; g < kGroupCount; ++g)
    settings.groups[g].enabled = static_cast<GroupId>(g) == GroupId::Disk;
  const Tree files(tree.root());
  Monitor monitor(files, settings);
  const Sent sent = pollAll(monitor);
  ASSERT_EQ(sent.size(), 6u) << testing::PrintToString(sent);
  // The root (measured where the tree is), then the listed ones; the bind
  // mount is the root's file system again.
  EXPECT_TRUE(sent[0].starts_with("disk.mnt-empty-one.free=0.008")) << sent[0];
  EXPECT_EQ(sent[1], "disk.mnt-empty-one.used=0");
  EXPECT_EQ(sent[2], "disk.mnt-quarter.free=0.003");  // 3 MiB
  EXPECT_EQ(sent[3], "disk.mnt-quarter.used=25");
  EXPECT_TRUE(sent[4].starts_with("disk.root.free=")) << sent[4];
  EXPECT_TRUE(sent[5].starts_with("disk.root.used=")) << sent[5];

  // Below the process's own root, where the kernel's table is read and a
  // mount point is measured by its path: the same share. (An emulator
  // that shows its target's system root as "/" has no table there.)
  if (const Tree system("/"); system.openFile("proc/self/mounts").get() >= 0) {
    Settings own;
    ASSERT_TRUE(setGroup(&own, "disk", "mounts", quarter, &why)) << why;
    for (size_t g = 0; g < kGroupCount; ++g)
      own.groups[g].enabled = static_cast<GroupId>(g) == GroupId::Disk;
    ASSERT_TRUE(system.systemRoot());
    EXPECT_FALSE(files.systemRoot());
    Monitor board(system, own);
    const Sent measured = pollAll(board);
    const std::string name = "disk." + mountName(quarter);
    EXPECT_NE(std::find(measured.begin(), measured.end(), name + ".used=25"),
              measured.end())
        << testing::PrintToString(measured);
    EXPECT_NE(std::find(measured.begin(), measured.end(), name + ".free=0.003"),
              measured.end())
        << testing::PrintToString(measured);
  }

  // Filled to three quarters: both its values move, and the next read of
  // the table finds a mount point gone as gone.
  xaptest::writeFile(quarter + "/more", std::string(2 * 1024 * 1024, 'x'));
  EXPECT_EQ(pollAll(monitor, 300000),
            (Sent{"disk.mnt-quarter.free=0.001", "disk.mnt-quarter.used=75"}));
  ASSERT_EQ(umount(quarter.c_str()), 0);
  ASSERT_EQ(umount(empty.c_str()), 0);
  tree.file("proc/self/mounts", "/dev/sda2 / ext4 rw,relatime 0 0\n");
  std::string log;
  EXPECT_EQ(pollAll(monitor, 600000, &log),
            (Sent{"disk.mnt-empty-one.free=?", "disk.mnt-empty-one.used=?",
                  "disk.mnt-quarter.free=?", "disk.mnt-quarter.used=?"}));
  EXPECT_NE(log.find("Sensor disk.mnt-quarter.used: gone"), std::string::npos) << log;
}

// The boot time of the board itself, which comes from the clock that the
// kernel's proc/uptime shows: the same second as the file gives.
TEST(BootTime, OfTheSystemIsTheUptimeFilesSecond) {
  const Tree system("/");
  const std::unique_ptr<Group> uptime = makeGroup(GroupId::Uptime, BoardOptions{});
  std::vector<Found> found;
  uptime->scan(system, &found);
  if (found.empty()) GTEST_SKIP() << "no proc/uptime here";
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const std::int64_t wallMs = wall.tv_sec * 1000 + wall.tv_nsec / 1000000;
  Value value;
  uptime->read(&value, 1, 0, wallMs);
  ASSERT_TRUE(value.ok) << (value.problem != nullptr ? value.problem : "");
  const Tree::Read file = system.read("proc/uptime");
  ASSERT_EQ(file.status, Tree::Status::Ok);
  const double seconds = std::stod(file.text);
  const std::int64_t fromFile = wallMs - static_cast<std::int64_t>(seconds * 1000);
  EXPECT_EQ(value.value % 1000, 0);
  EXPECT_LE(std::llabs(value.value - fromFile), 1000) << file.text;
}

}  // namespace
