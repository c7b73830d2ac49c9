// The board's own state as the kernel shows it below a Tree's root, in
// groups that are each read at an interval of their own:
//
//   cpu          proc/stat, first line: CPU use in % over the interval
//   load         proc/loadavg: the load averages over 1, 5 and 15 min
//   clock        sys/devices/system/cpu/cpufreq/policyN/scaling_cur_freq
//                (kHz): the fastest policy's clock in MHz
//   memory       proc/meminfo: used % and available MiB, swap used %
//   disk         the mount table (proc/self/mounts): used % and free GiB
//                of each file system on a block device, and of the mount
//                points the settings list
//   network      sys/class/net/IF/statistics/{rx,tx}_bytes in kB/s and
//                operstate, for each interface that is not virtual
//   wifi         proc/net/wireless: each interface's signal in dBm
//   uptime       proc/uptime (the kernel's: its clock, CLOCK_BOOTTIME):
//                the last boot, a time of day
//   fan          sys/class/hwmon/hwmonN/fanM_input in rpm
//   power        the firmware's get_throttled bits (under-voltage and
//                throttling, now and since boot), else the rpi_volt hwmon
//                device's under-voltage alarm
//   environment  sys/bus/iio/devices/iio:deviceN: in_temp, in_humidity-
//                relative and in_pressure, as _input or _raw with _scale
//                and _offset
//
// A group scans (finds its values, opens the files it reads and keeps
// them open) once, and again only when what it found changed: a
// directory that lists its devices holds other names, the kernel's mount
// table says it changed, a kept file went away. A read is a pread of each
// kept descriptor into the group's buffer, parsed in place, and allocates
// nothing. Every count is bounded: mounts, interfaces, devices, policies.
#pragma once

#include "tree.h"
#include "xap/descriptor.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xapsensors {

// What an endpoint is, as the BSC layer declares it: a measured value
// (Level with no range, sent as a decimal), a flag (a binary input) or a
// time of day (a text input). Unit, kind and category are BSC's extra
// keys Unit=, Kind= and Category=; precision is Precision=, the
// decimals worth showing (-1: none said).
enum class Shape { Measured, Flag, Time };
struct Metric {
  Shape shape;
  const char *unit;  // null: none
  const char *kind;  // null: none
  bool diagnostic;   // the board's own health, not a reading of its room
  int precision;
};

// The groups, in the order they are set up and their endpoints made.
enum class GroupId {
  Temperature,
  Cpu,
  Load,
  Clock,
  Memory,
  Disk,
  Network,
  Wifi,
  Uptime,
  Fan,
  Power,
  Environment,
};
inline constexpr size_t kGroupCount = 12;
// Its name in the settings ("cpu", "environment", ...).
const char *groupName(GroupId group);

// Bounds on what a scan takes from a tree, whatever it holds.
inline constexpr size_t kMaxMounts = 32;
inline constexpr size_t kMaxInterfaces = 16;
inline constexpr size_t kMaxDevices = 16;   // IIO devices, hwmon chips' fans
inline constexpr size_t kMaxPolicies = 64;  // cpufreq policies
// The mount table, read once per scan, at most.
inline constexpr size_t kMaxMountTable = 65536;

// One value a scan found: the name its endpoint gets by default, what it
// is and the file it comes from (for the log).
struct Found {
  std::string name;
  const Metric *metric = nullptr;
  std::string file;
};

// One value as read: known, or not (problem says why, for the log; null
// while there is no value yet, such as a rate before its second sample,
// which is not logged). Measured values are in thousandths of their unit,
// flags 0 or 1, times in seconds since 1970. threshold: how far the value
// moves before it is announced again, in the same units; -1 for the
// group's.
struct Value {
  bool ok = false;
  std::int64_t value = 0;
  const char *problem = nullptr;
  std::int64_t threshold = -1;
};

// A file below the root opened once and read again and again. sysfs and
// proc give fresh contents to each read from offset 0.
class KeptFile {
 public:
  KeptFile() = default;
  // Opens path (Tree's rules); false when it cannot.
  bool open(const Tree &tree, std::string_view path);
  bool isOpen() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  // A plain file (a test's tree), not one of sysfs or proc.
  bool plain() const { return plain_; }
  // Reads the file into buffer[0..size-1) and terminates it; false when
  // the read fails, the file is gone (unlinked) or fills the buffer. The
  // view is the text read.
  // whole: read on until the end (a proc table of more than a page).
  bool read(char *buffer, size_t size, std::string_view *text, bool whole = false) const;

 private:
  xap::Descriptor fd_;
  bool plain_ = true;  // not sysfs or proc
};

// A group's readers: a scan allocates (names, descriptors), a read does
// not.
class Group {
 public:
  virtual ~Group() = default;
  // The values found below the root now, in a stable order.
  virtual void scan(const Tree &tree, std::vector<Found> *found) = 0;
  // Reads the values of the last scan, values[i] for found[i]. now: the
  // monotonic clock in ms; wall: the real time in seconds.
  virtual void read(Value *values, size_t count, std::int64_t now, std::int64_t wall) = 0;
  // Looks, before a read, whether what the last scan found changed (a
  // probe plugged in, a file system mounted), cheaply and without
  // allocating; stale() is then true. By default: whether the names in a
  // directory that watch() took changed.
  virtual void check();
  // The scan is to be made again (a kept file went away, check() saw a
  // change).
  bool stale() const { return stale_; }

 protected:
  // Watches the directories at paths (for a scan, in place of those the
  // last one watched): their names are looked at every listEvery checks
  // (1 for the temperatures, whose probes come and go; interfaces, fans
  // and IIO devices seldom do). One not there yet (the 1-Wire bus before
  // its driver is loaded) is looked for again at every kLookAgain-th.
  void watch(const Tree &tree, std::initializer_list<std::string_view> paths,
             int listEvery = kLookAgain);

  bool stale_ = false;

 private:
  static constexpr int kLookAgain = 10;
  struct Watched {
    std::string path;
    xap::Descriptor fd;
    std::uint64_t names = 0;
  };
  const Tree *watchedTree_ = nullptr;
  std::vector<Watched> watched_;
  int listEvery_ = kLookAgain;
  int checks_ = 0;
};

// What the groups need from the settings beyond their intervals.
struct BoardOptions {
  std::vector<std::string> mounts;      // mount points measured besides the block devices
  std::vector<std::string> interfaces;  // interfaces read besides the physical ones
  std::int64_t shareThreshold = 1000;   // memory and disk: in thousandths of %
};

// The reader of a group other than the temperatures.
std::unique_ptr<Group> makeGroup(GroupId group, const BoardOptions &options);

// The parsers, one per file form. Each takes the file's text as read;
// false for anything that is not of its form.

// CPU times from proc/stat's first line "cpu  user nice system idle
// iowait irq softirq steal ...": busy and total ticks (guests are part of
// user already).
struct CpuTimes {
  std::uint64_t idle = 0;  // idle + iowait
  std::uint64_t total = 0;
};
bool parseCpuTimes(std::string_view text, CpuTimes *times);
// CPU use between two samples in thousandths of %; false when no tick
// passed or the counters went back.
bool cpuUse(const CpuTimes &before, const CpuTimes &after, std::int64_t *milli);

// proc/loadavg: the three averages, in thousandths.
bool parseLoad(std::string_view text, std::int64_t (&milli)[3]);

// proc/meminfo's MemTotal, MemAvailable, SwapTotal and SwapFree, in kB.
struct Memory {
  std::uint64_t total = 0, available = 0, swapTotal = 0, swapFree = 0;
};
bool parseMemory(std::string_view text, Memory *memory);

// The signal of interface in proc/net/wireless, in thousandths of dBm
// (older drivers' levels of 64 and above count from 256 down).
bool parseWireless(std::string_view text, std::string_view interface,
                   std::int64_t *milli);

// The firmware's get_throttled text: hexadecimal, "0x" optional.
bool parseThrottled(std::string_view text, std::uint32_t *bits);

// A line of the mount table, its paths unescaped (\040 and the like).
struct Mount {
  std::string source, point, type;
};
// The table's lines, at most max; lines that are not of its form are
// left out.
std::vector<Mount> parseMounts(std::string_view text, size_t max);
// The mounts whose file systems hold the board's data: a source below
// /dev (loop devices and squashfs images left out), each source once (a
// bind mount or a second mount of it is a duplicate), then each listed
// point that the table holds and that is not there yet, in the order
// listed.
std::vector<Mount> dataMounts(const std::vector<Mount> &table,
                              const std::vector<std::string> &listed);
// A path with the mount table's octal escapes (\040 a blank, \011 a
// tab, \012 a line break, \134 a backslash) unescaped.
std::string unescapeMount(std::string_view text);
// A mount point as a name: "/" is "root", else endpointName of it
// ("/boot/firmware" is "boot-firmware").
std::string mountName(std::string_view point);

// A number as sysfs writes it ("41500", "100.327000000", "-0.5"), with at
// most one line break after it.
bool parseNumber(std::string_view text, double *value);

// A time of day for Home Assistant: "2027-01-04T08:12:03+00:00" (UTC),
// written into buffer (at least 26 bytes).
void isoTime(std::int64_t seconds, char *buffer, size_t size);

}  // namespace xapsensors
