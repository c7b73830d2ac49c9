/*
 * Reads a Linux board's own values: load, memory, disks, network, fans, power and sensors, from
 * proc, sysfs, statvfs and the boot-time clock. A group's scan looks for what the board has, opens
 * the files to keep and appends one Found per value; its read then fills the values by position,
 * so both must keep the same order. Kept files are read again from their start each time. A failed
 * read, or a check that sees a directory or the mount table changed, sets stale_, which asks for a
 * new scan. The parsers at the end turn the texts into integers, measured values being thousandths
 * of the unit shown.
 */
#include "board.h"

#include "sensors.h"
#include "xap/text.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>

namespace xapsensors {

namespace {

using std::int64_t;
using std::string_view;

// What each value is. Shares and amounts of the board's own resources are
// its health (diagnostic); what IIO sensors read of the room is not.
constexpr Metric kShare{Shape::Measured, "%", nullptr, true, 1};
constexpr Metric kLoad{Shape::Measured, nullptr, "load", true, 2};
constexpr Metric kClock{Shape::Measured, "MHz", "frequency", true, 0};
constexpr Metric kMebibytes{Shape::Measured, "MiB", "data_size", true, 0};
constexpr Metric kGibibytes{Shape::Measured, "GiB", "data_size", true, 1};
constexpr Metric kRate{Shape::Measured, "kB/s", "data_rate", true, 1};
constexpr Metric kLink{Shape::Flag, nullptr, "connectivity", true, -1};
constexpr Metric kSignal{Shape::Measured, "dBm", "signal_strength", true, 0};
constexpr Metric kBoot{Shape::Time, nullptr, "timestamp", true, -1};
constexpr Metric kFan{Shape::Measured, "rpm", nullptr, true, 0};
constexpr Metric kProblem{Shape::Flag, nullptr, "problem", true, -1};
constexpr Metric kAirTemperature{Shape::Measured, "C", "temperature", false, 1};
constexpr Metric kHumidity{Shape::Measured, "%", "humidity", false, 1};
constexpr Metric kPressure{Shape::Measured, "hPa", "pressure", false, 1};

// Indexed by the value of GroupId in groupName, so the order here must stay that of the
// enumeration.
constexpr const char *kGroupNames[kGroupCount] = {
    "temperature", "cpu",  "load",   "clock", "memory", "disk",
    "network",     "wifi", "uptime", "fan",   "power",  "environment",
};

// A page and its terminator: what every attribute and proc file that a
// group keeps open fits in.
constexpr size_t kBuffer = Tree::kMaxFile + 1;

// The first line of a text, without its line break.
string_view firstLine(string_view text) { return text.substr(0, text.find('\n')); }

// The next field of blank-separated text, consumed.
string_view nextField(string_view *text) {
  // A line break ends a field but is not skipped before one. Asking for a field past the end of a
  // line therefore gives an empty one, not the first of the next line, and callers use that to
  // notice a short line.
  size_t start = 0;
  while (start < text->size() && ((*text)[start] == ' ' || (*text)[start] == '\t'))
    ++start;
  size_t end = start;
  while (end < text->size() && (*text)[end] != ' ' && (*text)[end] != '\t' &&
         (*text)[end] != '\n')
    ++end;
  const string_view field = text->substr(start, end - start);
  text->remove_prefix(end);
  return field;
}

// Rounds to the nearest thousandth: 21.4567 gives 21457. llround has no defined result for a
// number that does not fit, so the values parsed from files are bounded before they come here.
int64_t milli(double value) { return std::llround(value * 1000); }

// Names that repeat within a group get "-2", "-3", ... in their order.
void distinct(std::vector<Found> *found, size_t from) {
  // Only the names from index from on are counted, since found may already hold those of other
  // groups. The count goes by the name before its suffix: three times "fan" becomes "fan", "fan-2"
  // and "fan-3".
  std::map<std::string, int> seen;
  for (size_t i = from; i < found->size(); ++i) {
    Found &f = (*found)[i];
    if (const int count = ++seen[f.name]; count > 1) {
      f.name += '-';
      f.name += std::to_string(count);
    }
  }
}

// A group that reads one kept file.
class OneFile : public Group {
 protected:
  // stale_ is cleared before the file is tried, so a board without the file ends its scan not
  // stale and does not ask for another one at once.
  bool open(const Tree &tree, string_view path) {
    stale_ = false;
    return file_.open(tree, path);
  }
  // The file is the kernel's (proc or sysfs), not a plain file.
  bool kernelFile() const { return file_.isOpen() && !file_.plain(); }
  // The file's text, or null (and the group stale, unless it was never
  // there) when it cannot be read; partial: only its start is wanted, a
  // longer file is no fault.
  const char *text(string_view *text, bool partial = false) {
    // The read also returns false when the text fills the buffer, but still hands over the bytes
    // it has. That is how partial can accept a long file below: a text of sizeof buffer_ - 1
    // characters was cut, not unreadable.
    if (file_.read(buffer_, sizeof buffer_, text)) return nullptr;
    if (!file_.isOpen()) return "missing";
    if (partial && file_.isOpen() && text->size() + 1 == sizeof buffer_) return nullptr;
    stale_ = true;
    return "unreadable";
  }

 private:
  KeptFile file_;
  char buffer_[kBuffer];
};

// Gives the busy share of the time between two reads, so each read depends on the one before. scan
// leaves last_ and sampled_ alone: a new scan does not lose the sample to compare with.
class CpuGroup : public OneFile {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    if (!open(tree, "proc/stat")) return;
    found->push_back({"cpu.use", &kShare, "proc/stat"});
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    if (count == 0) return;
    string_view contents;
    Value &value = values[0];
    // Not ok without a problem means that there is no value yet, as after the first sample; a
    // problem's text is kept for a file that cannot be used.
    value = Value{};
    // Only the first line is wanted, while proc/stat grows with the CPUs and interrupts and may
    // not fit the buffer.
    if ((value.problem = text(&contents, true)) != nullptr) return;
    CpuTimes now;
    if (!parseCpuTimes(contents, &now)) {
      value.problem = "not a CPU line";
      return;
    }
    // The first sample has nothing to be compared with yet.
    value.ok = sampled_ && cpuUse(last_, now, &value.value);
    // Stored even when cpuUse refused the interval, so that counters that went back spoil one
    // value and the next interval starts from the new ones.
    last_ = now;
    sampled_ = true;
  }

 private:
  CpuTimes last_;
  bool sampled_ = false;
};

class LoadGroup : public OneFile {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    if (!open(tree, "proc/loadavg")) return;
    for (const char *name : {"load.1", "load.5", "load.15"})
      found->push_back({name, &kLoad, "proc/loadavg"});
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    // One read of the file serves all three averages, so they come from the same moment and share
    // one problem when the line cannot be parsed.
    string_view contents;
    const char *problem = text(&contents);
    int64_t loads[3] = {};
    if (problem == nullptr && !parseLoad(contents, loads)) problem = "not a load average";
    for (size_t i = 0; i < count && i < 3; ++i)
      values[i] = problem != nullptr ? Value{false, 0, problem} : Value{true, loads[i]};
  }
};

// Keeps one file per cpufreq policy, but publishes a single value made from all of them.
class ClockGroup : public Group {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    stale_ = false;
    files_.clear();
    constexpr string_view kPolicies = "sys/devices/system/cpu/cpufreq";
    for (const std::string &entry : tree.list(kPolicies)) {
      if (!entry.starts_with("policy") || files_.size() == kMaxPolicies) continue;
      KeptFile file;
      if (file.open(tree, std::string(kPolicies) + "/" + entry + "/scaling_cur_freq"))
        files_.push_back(std::move(file));
    }
    // Older kernels and single-core boards: the first CPU's own.
    constexpr const char *kFirst = "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq";
    // The list is tested before the open, so the first CPU's file is tried only when no policy
    // gave one.
    if (KeptFile file; files_.empty() && file.open(tree, kFirst))
      files_.push_back(std::move(file));
    if (!files_.empty()) found->push_back({"cpu.clock", &kClock, std::string(kPolicies)});
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    if (count == 0) return;
    // The fastest clock: what the board can give now.
    int64_t fastest = -1;
    // A policy that cannot be read asks for a new scan, yet the others still count; the value is a
    // problem only when none of them gave a number. With 600000 and 1500000 kHz the result is
    // 1500000, shown as 1500 MHz.
    for (const KeptFile &file : files_) {
      string_view contents;
      int64_t khz = 0;
      if (!file.read(buffer_, sizeof buffer_, &contents)) {
        stale_ = true;
        continue;
      }
      if (double read = 0; parseNumber(contents, &read) && read >= 0 && read < 1e9)
        khz = std::llround(read);
      else
        continue;
      if (khz > fastest) fastest = khz;
    }
    // kHz are thousandths of MHz.
    values[0] = fastest >= 0 ? Value{true, fastest} : Value{false, 0, "unreadable"};
  }

 private:
  std::vector<KeptFile> files_;
  char buffer_[kBuffer];
};

// Takes both shares and the available amount from one reading of proc/meminfo. Whether there is a
// third value, for swap, is settled in scan and remembered in swap_.
class MemoryGroup : public OneFile {
 public:
  explicit MemoryGroup(int64_t share) : share_(share) {}
  void scan(const Tree &tree, std::vector<Found> *found) override {
    if (!open(tree, "proc/meminfo")) return;
    string_view contents;
    Memory memory;
    // The table is parsed here already, because its content decides what is announced: nothing
    // when a needed key is missing, and swap only when there is some.
    if (text(&contents) != nullptr || !parseMemory(contents, &memory)) return;
    found->push_back({"memory.used", &kShare, "proc/meminfo"});
    found->push_back({"memory.available", &kMebibytes, "proc/meminfo"});
    // A board without swap has no share of it.
    swap_ = memory.swapTotal > 0;
    if (swap_) found->push_back({"swap.used", &kShare, "proc/meminfo"});
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    string_view contents;
    const char *problem = text(&contents);
    Memory m;
    // These comparisons protect the arithmetic below: the subtractions are unsigned and would wrap
    // if a part were larger than its whole, and a total of 0 would be divided by.
    if (problem == nullptr && (!parseMemory(contents, &m) || m.total == 0 ||
                               m.available > m.total || m.swapFree > m.swapTotal))
      problem = "not a memory table";
    // Swap switched on or off since the scan changes how many values there are, which only a new
    // scan can announce.
    if (problem == nullptr && swap_ != (m.swapTotal > 0)) stale_ = true;
    for (size_t i = 0; i < count; ++i) values[i] = Value{false, 0, problem};
    if (problem != nullptr) return;
    // Thousandths of a percent, rounded down: 1000000 kB used of 4000000 give 25000, which is 25
    // %.
    const auto share = [](std::uint64_t part, std::uint64_t whole) {
      return static_cast<int64_t>(part * 100000 / whole);
    };
    // The amount below turns kB into thousandths of MiB. Its last member is share_ applied to the
    // total: with share_ at 1000 (1 %) and 4096000 kB, which are 4000 MiB, it is 40000, or 40 MiB.
    if (count > 0) values[0] = Value{true, share(m.total - m.available, m.total)};
    // The amount follows the share: it moves as far as share_ of the whole.
    if (count > 1)
      values[1] = Value{true, static_cast<int64_t>(m.available * 1000 / 1024), nullptr,
                        share_ * static_cast<int64_t>(m.total / 1024) / 100};
    if (count > 2 && m.swapTotal > 0)
      values[2] = Value{true, share(m.swapTotal - m.swapFree, m.swapTotal)};
  }

 private:
  // In thousandths of a percent, as the shares themselves are.
  int64_t share_;
  bool swap_ = false;
};

// Publishes two values for each mounted file system, the used share and the free space. The mount
// table decides which ones there are; points_ keeps their paths in the order announced, so values
// 2n and 2n + 1 belong to points_[n].
class DiskGroup : public Group {
 public:
  // The extra byte is for the terminator that KeptFile::read puts after the text. The buffer is
  // allocated once here and used again by every reading of the table.
  DiskGroup(std::vector<std::string> listed, int64_t share)
      : listed_(std::move(listed)), share_(share), table_(kMaxMountTable + 1) {}
  void scan(const Tree &tree, std::vector<Found> *found) override {
    // The mount table is kept open and read before each read: a change
    // (something mounted or unmounted) makes the next poll scan again. A
    // mount point is not kept open, so that it can be unmounted.
    stale_ = false;
    points_.clear();
    tree_ = &tree;
    // An open table is kept from one scan to the next. The process's own view is tried first,
    // since mounts can differ between mount namespaces.
    if (!mounts_.isOpen() && !mounts_.open(tree, "proc/self/mounts"))
      mounts_.open(tree, "proc/mounts");
    struct statfs fs;
    // Decides how check notices a change: by poll on the real proc file, by a hash of the text on
    // any other.
    proc_ = mounts_.isOpen() && fstatfs(mounts_.fd(), &fs) == 0 &&
            fs.f_type == PROC_SUPER_MAGIC;
    string_view text;
    if (!readTable(&text)) return;
    last_ = hash(text);
    if (proc_) {
      // The change that poll(2) reports is the one since its last call.
      pollfd seen{mounts_.fd(), POLLPRI, 0};
      poll(&seen, 1, 0);
    }
    for (const Mount &mount : dataMounts(parseMounts(text, kMaxMounts), listed_)) {
      std::string name = "disk.";
      name += mountName(mount.point);
      found->push_back({name + ".used", &kShare, mount.point});
      found->push_back({name + ".free", &kGibibytes, mount.point});
      points_.push_back(mount.point);
    }
  }
  void check() override {
    // The kernel's table says that it changed by poll(2), without being
    // made again; a table of plain files (a test's tree) is read.
    if (proc_) {
      pollfd changed{mounts_.fd(), POLLPRI, 0};
      // Anything but 0 counts, a failed poll included: the cost of a needless scan is small, while
      // a change passed over would leave old mount points in use.
      if (poll(&changed, 1, 0) != 0) stale_ = true;
      return;
    }
    // A tree without a table (a test's) is looked at again seldom.
    if (!mounts_.isOpen()) {
      // Assigned, not only set: nine checks out of ten leave the group not stale, and the tenth
      // asks for a scan that tries to open the table again.
      stale_ = ++missing_ % 10 == 0;
      return;
    }
    string_view text;
    if (!readTable(&text) || hash(text) != last_) stale_ = true;
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    // Goes in steps of a pair and stops where either the values or the points end, so neither is
    // indexed past its end.
    for (size_t i = 0; i + 1 < count && i / 2 < points_.size(); i += 2) {
      struct statvfs st;
      if (!measure(points_[i / 2], &st) || st.f_blocks == 0) {
        values[i] = values[i + 1] = Value{false, 0, "not measurable"};
        continue;
      }
      // As df counts: the share of what users may fill that is used.
      const std::uint64_t used = st.f_blocks - st.f_bfree;
      // Blocks reserved for root are free but not available, so they are in neither number. With
      // 1000 blocks, 300 free and 250 available, 700 are used of 950 usable: 73684, or 73.684 %.
      const std::uint64_t usable = used + st.f_bavail;
      const double gib = 1024.0 * 1024 * 1024;
      // statvfs counts its blocks in units of f_frsize; f_bsize is only the preferred size for
      // reading and writing and may differ.
      const double unit = static_cast<double>(st.f_frsize);
      values[i] =
          Value{true, usable == 0 ? 0 : static_cast<int64_t>(used * 100000 / usable)};
      // Free space in thousandths of GiB, with share_ of the usable size as its threshold: 100 GiB
      // and a share_ of 1000 (1 %) give 1000, which is 1 GiB.
      values[i + 1] =
          Value{true, milli(static_cast<double>(st.f_bavail) * unit / gib), nullptr,
                milli(static_cast<double>(usable) * unit / gib) * share_ / 100000};
    }
  }

 private:
  // The file system at a mount point of the table, without allocating:
  // below the process's own root by its path in one call; below another
  // root through a descriptor opened as Tree opens it, and closed again.
  bool measure(const std::string &point, struct statvfs *st) const {
    if (tree_->systemRoot()) return statvfs(point.c_str(), st) == 0;
    const xap::Descriptor fd = openPoint(point);
    return fd.get() >= 0 && fstatvfs(fd.get(), st) == 0;
  }
  // A mount point opened below the root as Tree opens it: openat2 with
  // RESOLVE_IN_ROOT (Linux 5.6), else Tree's own walk.
  xap::Descriptor openPoint(const std::string &point) const {
    open_how how{};
    // O_PATH is enough for fstatvfs and needs no permission to read the directory. RESOLVE_IN_ROOT
    // below keeps absolute links and ".." within the tree's root.
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char *relative = point.c_str();
    while (*relative == '/') ++relative;
    // The root itself has no characters left after its slashes, and openat2 refuses an empty path,
    // so "." stands for it.
    const long fd = syscall(SYS_openat2, tree_->rootFd(),
                            *relative == '\0' ? "." : relative, &how, sizeof how);
    // Only a kernel without the call goes on to the slower walk. Another error is the answer for
    // this path: the descriptor made of -1 lets measure report it as not measurable.
    if (fd >= 0 || errno != ENOSYS) return xap::Descriptor(static_cast<int>(fd));
    return tree_->openDirectory(point);
  }
  // The table, up to kMaxMountTable (the rest left out).
  bool readTable(string_view *text) {
    // A table that fills the buffer also makes read return false, but with text, and is used as
    // far as it goes. Only an empty text is a failure here.
    if (!mounts_.read(table_.data(), table_.size(), text, true) && text->empty())
      return false;
    return true;
  }
  static std::uint64_t hash(string_view text) {
    // Compared with last_ only, so a change is noticed without keeping a second copy of the table.
    // The product wraps modulo 2^64, which unsigned arithmetic allows.
    std::uint64_t h = 14695981039346656037u;
    for (const char c : text) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211u;
    }
    return h;
  }

  std::vector<std::string> listed_;
  int64_t share_;
  KeptFile mounts_;
  std::vector<char> table_;  // the buffer the table is read into
  std::uint64_t last_ = 0;
  bool proc_ = false;  // the kernel's table, not a plain file
  int missing_ = 0;    // checks without a table
  std::vector<std::string> points_;
  // Set by scan and used by each later read, so the tree must outlive the group's use of it.
  const Tree *tree_ = nullptr;
};

// Turns the byte counters of each interface into rates and adds its link state where the kernel
// has one. An interface takes two or three neighbouring values, so its place depends on those
// before it.
class NetworkGroup : public Group {
 public:
  explicit NetworkGroup(std::vector<std::string> listed) : listed_(std::move(listed)) {}
  void scan(const Tree &tree, std::vector<Found> *found) override {
    stale_ = false;
    interfaces_.clear();
    constexpr string_view kNet = "sys/class/net";
    watch(tree, {kNet});
    for (const std::string &entry : tree.list(kNet)) {
      if (interfaces_.size() == kMaxInterfaces) break;
      const std::string dir = std::string(kNet) + "/" + entry;
      // The entries of sys/class/net are links, and the place they lead to tells hardware from
      // software: lo ends below sys/devices/virtual. An interface named in the settings is taken
      // wherever it leads.
      const std::string real = tree.resolved(dir);
      bool listed = false;
      for (const std::string &name : listed_) listed = listed || name == entry;
      // Loopback, bridges, tunnels and containers' pairs are virtual.
      if (real.empty() || (!listed && real.starts_with("sys/devices/virtual/"))) continue;
      Interface interface;
      if (!interface.rx.open(tree, dir + "/statistics/rx_bytes") ||
          !interface.tx.open(tree, dir + "/statistics/tx_bytes"))
        continue;
      // Unlike the counters, this file may be missing; the interface is then kept without a link
      // value.
      interface.operstate.open(tree, dir + "/operstate");
      std::string name = "net.";
      name += endpointName(entry);
      found->push_back({name + ".rx", &kRate, dir + "/statistics/rx_bytes"});
      found->push_back({name + ".tx", &kRate, dir + "/statistics/tx_bytes"});
      if (interface.operstate.isOpen())
        found->push_back({name + ".link", &kLink, dir + "/operstate"});
      // Fixed at the scan, since read must step over exactly as many values as were announced,
      // whatever happens to the file later.
      interface.link = interface.operstate.isOpen();
      interfaces_.push_back(std::move(interface));
    }
  }
  void read(Value *values, size_t count, int64_t now, int64_t) override {
    size_t at = 0;
    for (Interface &interface : interfaces_) {
      const size_t own = interface.link ? 3 : 2;
      // An interface is filled completely or not at all, which keeps the writes within count.
      if (at + own > count) break;
      rate(interface.rx, &interface.rxBytes, interface.sampled, now - interface.when,
           &values[at]);
      rate(interface.tx, &interface.txBytes, interface.sampled, now - interface.when,
           &values[at + 1]);
      interface.sampled = true;
      // Updated only after both rates, which need the time since the previous sample.
      interface.when = now;
      if (interface.link) values[at + 2] = link(interface.operstate);
      at += own;
    }
  }

 private:
  // scan makes these anew, so sampled starts false and the first read after every scan has no rate
  // yet.
  struct Interface {
    KeptFile rx, tx, operstate;
    bool link = false;
    bool sampled = false;
    int64_t when = 0;
    std::uint64_t rxBytes = 0, txBytes = 0;
  };

  void rate(const KeptFile &file, std::uint64_t *last, bool sampled, int64_t elapsed,
            Value *value) {
    // Bytes per second are thousandths of kB/s: with elapsed in milliseconds, 250000 bytes in 2000
    // give 125000, shown as 125 kB/s. A first sample or a counter that went back gives neither a
    // value nor a problem.
    string_view contents;
    std::uint64_t bytes = 0;
    *value = Value{};
    if (!file.read(buffer_, sizeof buffer_, &contents)) {
      stale_ = true;
      value->problem = "unreadable";
      return;
    }
    if (!xap::parseWhole(firstLine(contents), &bytes)) {
      value->problem = "not a counter";
      return;
    }
    // A counter that went back (a driver reloaded) starts again.
    if (sampled && elapsed > 0 && bytes >= *last)
      *value = Value{true, static_cast<int64_t>((bytes - *last) * 1000 /
                                                static_cast<std::uint64_t>(elapsed))};
    *last = bytes;
  }

  // A state outside the lists below is reported as a problem instead of being taken for a link
  // that is down.
  Value link(const KeptFile &file) {
    string_view contents;
    if (!file.read(buffer_, sizeof buffer_, &contents)) {
      stale_ = true;
      return Value{false, 0, "unreadable"};
    }
    const string_view state = firstLine(contents);
    // Loopback and tunnels say "unknown" while they carry traffic.
    if (state == "up" || state == "unknown") return Value{true, 1};
    for (const string_view down : {"down", "lowerlayerdown", "notpresent", "dormant"})
      if (state == down) return Value{true, 0};
    // "testing" says nothing of the link.
    return Value{false, 0, "in no known state"};
  }

  std::vector<std::string> listed_;
  std::vector<Interface> interfaces_;
  char buffer_[kBuffer];
};

// One signal strength for each wireless interface, all from one table. read looks each interface
// up by name, so rows that change their order do no harm.
class WifiGroup : public OneFile {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    // Cleared before the file is tried, so that after a failed scan read has no old names to fill
    // values for.
    names_.clear();
    if (!open(tree, "proc/net/wireless")) return;
    string_view contents;
    if (text(&contents) != nullptr) return;
    // Two header lines, then one line per interface: " wlan0: 0000 ...".
    for (int line = 0; !contents.empty() && names_.size() < kMaxInterfaces; ++line) {
      const string_view row = firstLine(contents);
      // The last row may have no line break; the smaller of the two lengths keeps the removal
      // within the text.
      contents.remove_prefix(std::min(contents.size(), row.size() + 1));
      if (line < 2) continue;
      string_view rest = row;
      string_view name = nextField(&rest);
      // A row's first field is the name with its colon, such as "wlan0:". Anything without one, or
      // a colon alone, is not an interface.
      if (name.size() < 2 || name.back() != ':') continue;
      name.remove_suffix(1);
      names_.emplace_back(name);
      found->push_back({std::string("net.").append(endpointName(name)).append(".signal"),
                        &kSignal, "proc/net/wireless"});
    }
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    string_view contents;
    const char *problem = text(&contents);
    // An interface added: one more line than the two headers and those
    // found.
    if (problem == nullptr && names_.size() < kMaxInterfaces &&
        static_cast<size_t>(std::count(contents.begin(), contents.end(), '\n')) >
            names_.size() + 2)
      stale_ = true;
    for (size_t i = 0; i < count && i < names_.size(); ++i) {
      values[i] = Value{false, 0, problem};
      if (problem != nullptr) continue;
      // An interface that went away shows here, by its missing row; the line count above finds
      // only added ones.
      if (!parseWireless(contents, names_[i], &values[i].value)) {
        values[i].problem = "not in proc/net/wireless";
        stale_ = true;
        continue;
      }
      values[i].ok = true;
    }
  }

 private:
  std::vector<std::string> names_;
};

// Publishes the moment of the boot, not the time since, so the value stays the same while the
// board runs. It is the wall clock minus the uptime, so setting the clock moves it.
class UptimeGroup : public OneFile {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    if (!open(tree, "proc/uptime")) return;
    found->push_back({"boot", &kBoot, "proc/uptime"});
    // The kernel's proc/uptime shows the boot-time clock of the reader's
    // time namespace, which clock_gettime gives without a system call; a
    // plain file (a test's tree) is read.
    timespec boot{};
    // Tried once here, so that read can use the clock without testing its result. CLOCK_BOOTTIME
    // also counts time spent suspended, which CLOCK_MONOTONIC leaves out.
    clock_ = kernelFile() && clock_gettime(CLOCK_BOOTTIME, &boot) == 0;
  }
  void read(Value *values, size_t count, int64_t, int64_t wall) override {
    if (count == 0) return;
    double seconds = 0;
    if (clock_) {
      timespec boot{};
      clock_gettime(CLOCK_BOOTTIME, &boot);
      seconds = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
    } else {
      string_view contents;
      values[0] = Value{false, 0, text(&contents)};
      if (values[0].problem != nullptr) return;
      string_view rest = contents;
      // The first field is the uptime; the second, the idle time, is not used. The upper bound
      // keeps the conversion to milliseconds within 64 bits.
      if (!xap::parseDecimal(nextField(&rest), &seconds) || seconds < 0 ||
          seconds > 1e10) {
        values[0].problem = "not an uptime";
        return;
      }
    }
    // Whole seconds: the sum moves by a few milliseconds from read to read.
    values[0] = Value{true, (wall - milli(seconds) + 500) / 1000 * 1000};
  }

 private:
  bool clock_ = false;
};

// One speed for each fan input of the hwmon chips, with files_ in the order of the names
// announced.
class FanGroup : public Group {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    stale_ = false;
    files_.clear();
    // found can already hold other groups' values; the names made distinct at the end are those
    // from here on.
    const size_t first = found->size();
    constexpr string_view kHwmon = "sys/class/hwmon";
    watch(tree, {kHwmon});
    for (const std::string &entry : tree.list(kHwmon)) {
      const std::string dir = std::string(kHwmon) + "/" + entry;
      const std::string chip = chipName(tree, dir, entry);
      for (const auto &[number, input] : chipInputs(tree, dir, "fan")) {
        if (files_.size() == kMaxDevices) break;
        KeptFile file;
        if (!file.open(tree, dir + "/" + input + "_input")) continue;
        // A driver's label names the fan when there is one, else the input's own name serves.
        const std::string name = label(tree, dir + "/" + input + "_label");
        found->push_back({inputName(chip, name.empty() ? input : name), &kFan,
                          dir + "/" + input + "_input"});
        // Pushed only together with a Found, so that files_[i] stays the file of value i.
        files_.push_back(std::move(file));
      }
    }
    distinct(found, first);
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    for (size_t i = 0; i < count && i < files_.size(); ++i) {
      string_view contents;
      long rpm = 0;
      // Only a failed read asks for a new scan. Text that is no speed, or one out of range, is a
      // problem of this reading while the file is still there.
      if (!files_[i].read(buffer_, sizeof buffer_, &contents)) {
        stale_ = true;
        values[i] = Value{false, 0, "unreadable"};
      } else if (!xap::parseWhole(firstLine(contents), &rpm) || rpm < 0 ||
                 rpm > 1000000) {
        values[i] = Value{false, 0, "not a speed"};
      } else {
        values[i] = Value{true, static_cast<int64_t>(rpm) * 1000};
      }
    }
  }

 private:
  std::vector<KeptFile> files_;
  char buffer_[kBuffer];
};

// Reads one of two sources. The firmware's file holds four flags in one number; the hwmon alarm
// holds only the first, as 0 or 1. throttled_ remembers which was found, as the two are parsed
// differently.
class PowerGroup : public OneFile {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    constexpr const char *kThrottled =
        "sys/devices/platform/soc/soc:firmware/get_throttled";
    throttled_ = open(tree, kThrottled);
    if (throttled_) {
      for (const Flag &flag : kFlags)
        found->push_back({flag.name, &kProblem, kThrottled});
      return;
    }
    // Newer kernels: the firmware's alarm as a hwmon device, now only.
    constexpr string_view kHwmon = "sys/class/hwmon";
    // The directory is watched when the firmware's file is missing, so that a chip that appears
    // later changes the listing and leads to a new scan.
    watch(tree, {kHwmon});
    for (const std::string &entry : tree.list(kHwmon)) {
      const std::string dir = std::string(kHwmon) + "/" + entry;
      if (label(tree, dir + "/name") != "rpi_volt") continue;
      if (!open(tree, dir + "/in0_lcrit_alarm")) continue;
      found->push_back({kFlags[0].name, &kProblem, dir + "/in0_lcrit_alarm"});
      return;
    }
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    string_view contents;
    const char *problem = text(&contents);
    std::uint32_t bits = 0;
    long alarm = 0;
    if (problem == nullptr) {
      if (throttled_ && !parseThrottled(contents, &bits)) problem = "not throttling bits";
      if (!throttled_ &&
          (!xap::parseWhole(firstLine(contents), &alarm) || alarm < 0 || alarm > 1))
        problem = "not an alarm";
      // The alarm is put where the first flag is looked for, at bit 0, so the loop below serves
      // both sources.
      bits = throttled_ ? bits : static_cast<std::uint32_t>(alarm);
    }
    // One number gives all the flags: 0x50000 has bits 16 and 18 set, so the first two values are
    // 0 and the two since boot are 1.
    for (size_t i = 0; i < count && i < 4; ++i)
      values[i] = problem != nullptr ? Value{false, 0, problem}
                                     : Value{true, (bits >> kFlags[i].bit) & 1u};
  }

 private:
  struct Flag {
    const char *name;
    unsigned bit;
  };
  static constexpr Flag kFlags[] = {
      {"power.under-voltage", 0},
      {"power.throttled", 2},
      {"power.under-voltage-since-boot", 16},
      {"power.throttled-since-boot", 18},
  };
  bool throttled_ = false;
};

// Finds the temperature, humidity and pressure channels of IIO sensors. What turns a file's number
// into the unit shown is collected once, in Channel, so that read opens nothing and only
// calculates.
class EnvironmentGroup : public Group {
 public:
  void scan(const Tree &tree, std::vector<Found> *found) override {
    stale_ = false;
    channels_.clear();
    const size_t first = found->size();
    constexpr string_view kIio = "sys/bus/iio/devices";
    watch(tree, {kIio});
    size_t devices = 0;
    for (const std::string &entry : tree.list(kIio)) {
      // The limit is on devices, not on values: one device can add up to three channels.
      if (!entry.starts_with("iio:device") || devices == kMaxDevices) continue;
      ++devices;
      const std::string dir = std::string(kIio) + "/" + entry;
      const std::string chip = chipName(tree, dir, entry);
      for (const Quantity &quantity : kQuantities) {
        Channel channel;
        channel.factor = quantity.factor;
        const std::string stem = dir + "/in_" + quantity.channel;
        std::string file = stem + "_input";
        // A processed value is preferred, and scale and offset then stay at 1 and 0. Otherwise the
        // raw count is used.
        if (!channel.file.open(tree, file)) {
          // The raw count with its scale and offset, which a driver keeps.
          file = stem + "_raw";
          if (!channel.file.open(tree, file)) continue;
          const std::string scale = label(tree, stem + "_scale");
          const std::string offset = label(tree, stem + "_offset");
          // A raw count means nothing without its scale, so the channel is left out if that is not
          // a number. An empty offset is accepted and leaves 0.
          if (!parseNumber(scale, &channel.scale) ||
              (!offset.empty() && !parseNumber(offset, &channel.offset)))
            continue;
        }
        found->push_back({chip + "." + quantity.name, quantity.metric, file});
        channels_.push_back(std::move(channel));
      }
    }
    distinct(found, first);
  }
  void read(Value *values, size_t count, int64_t, int64_t) override {
    for (size_t i = 0; i < count && i < channels_.size(); ++i) {
      const Channel &channel = channels_[i];
      string_view contents;
      double raw = 0;
      if (!channel.file.read(buffer_, sizeof buffer_, &contents)) {
        stale_ = true;
        values[i] = Value{false, 0, "unreadable"};
        continue;
      }
      // A sensor that is not ready (a DHT22 between two of its reads)
      // fails its read with EIO or ETIMEDOUT: unknown this time.
      if (!parseNumber(contents, &raw)) {
        values[i] = Value{false, 0, "not a number"};
        continue;
      }
      // The offset is added before scaling, as IIO defines it: raw 650, offset -50, scale 40 and
      // factor 0.001 give 24 degrees, stored as 24000. A pressure of 101.325 kPa becomes 1013.25
      // hPa.
      const double shown = (raw + channel.offset) * channel.scale * channel.factor;
      // Tested before milli, because neither an infinity nor a huge product can be rounded to an
      // integer.
      values[i] = std::isfinite(shown) && std::fabs(shown) < 1e9
                      ? Value{true, milli(shown)}
                      : Value{false, 0, "out of range"};
    }
  }

 private:
  struct Quantity {
    const char *channel;
    const char *name;
    const Metric *metric;
    double factor;  // from the unit of _input to the unit shown
  };
  // milli-degrees to degrees, milli-% to %, kPa to hPa.
  static constexpr Quantity kQuantities[] = {
      {"temp", "temperature", &kAirTemperature, 0.001},
      {"humidityrelative", "humidity", &kHumidity, 0.001},
      {"pressure", "pressure", &kPressure, 10},
  };
  struct Channel {
    KeptFile file;
    double scale = 1, offset = 0, factor = 1;
  };
  std::vector<Channel> channels_;
  char buffer_[kBuffer];
};

}  // namespace

const char *groupName(GroupId group) { return kGroupNames[static_cast<size_t>(group)]; }

// Looks at the watched directories without scanning. One that was open at the scan has its names
// compared every listEvery_ checks; one that was missing is tried again every kLookAgain checks,
// and being able to open it is change enough. stale_ is only ever set here: clearing it is for the
// scan.
void Group::check() {
  ++checks_;
  const bool list = checks_ % listEvery_ == 0;
  const bool again = checks_ % kLookAgain == 0;
  for (const Watched &w : watched_) {
    if (w.fd.get() >= 0 ? list && Tree::names(w.fd.get()) != w.names
                        : again && watchedTree_->openListing(w.path).get() >= 0)
      stale_ = true;
  }
}

// Remembers the names in each directory for check to compare with. Groups call it before they list
// the directory themselves: an entry that appears in between then differs at the next comparison,
// where the other order would miss it.
void Group::watch(const Tree &tree, std::initializer_list<string_view> paths,
                  int listEvery) {
  watchedTree_ = &tree;
  // At least 1, since check takes a remainder by it.
  listEvery_ = listEvery > 0 ? listEvery : 1;
  watched_.clear();
  for (const string_view path : paths) {
    Watched w;
    w.path = path;
    w.fd = tree.openListing(path);
    // A directory that cannot be opened is still kept in the list, without names, so that check
    // can try it again later.
    if (w.fd.get() >= 0) w.names = Tree::names(w.fd.get());
    watched_.push_back(std::move(w));
  }
}

bool KeptFile::open(const Tree &tree, string_view path) {
  fd_ = tree.openFile(path);
  // The kernel's own files fail their reads once they are gone; a plain
  // file (a test's tree) is asked whether it is still linked.
  struct statfs fs;
  // A file whose file system cannot be determined counts as plain, which only costs read an extra
  // fstat.
  plain_ = isOpen() && !(fstatfs(fd_.get(), &fs) == 0 &&
                         (fs.f_type == SYSFS_MAGIC || fs.f_type == PROC_SUPER_MAGIC));
  return isOpen();
}

bool KeptFile::read(char *buffer, size_t size, string_view *text, bool whole) const {
  *text = string_view();
  // The text is already empty at this point, so a caller that goes on after a failure sees nothing
  // of an earlier reading.
  if (fd_.get() < 0 || size == 0) return false;
  size_t used = 0;
  // Reading at explicit offsets from 0 makes an open file give its content anew each time,
  // whatever was read before. The terminator's byte is held back. With whole the loop goes on to
  // the end of the file, since proc can hand out a long table in pieces.
  do {
    const ssize_t n =
        pread(fd_.get(), buffer + used, size - 1 - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  } while (whole && used + 1 < size);
  buffer[used] = '\0';
  *text = string_view(buffer, used);
  // A file that was replaced or removed (a probe unplugged) is read no
  // more: the kernel's attributes fail their reads, a plain file's old
  // copy would still give its bytes.
  struct stat st;
  if (plain_ && (fstat(fd_.get(), &st) != 0 || st.st_nlink == 0)) return false;
  // A full buffer returns false although text is set, because an exact fit cannot be told from a
  // cut: with a size of 5, four characters already count as too long.
  return used + 1 < size;
}

// Gives null for the temperature group, which is not made here, so the caller must expect that.
// The switch has no default, which lets a compiler warn when a new GroupId has no case.
std::unique_ptr<Group> makeGroup(GroupId group, const BoardOptions &options) {
  switch (group) {
    case GroupId::Temperature: break;
    case GroupId::Cpu: return std::make_unique<CpuGroup>();
    case GroupId::Load: return std::make_unique<LoadGroup>();
    case GroupId::Clock: return std::make_unique<ClockGroup>();
    case GroupId::Memory: return std::make_unique<MemoryGroup>(options.shareThreshold);
    case GroupId::Disk:
      return std::make_unique<DiskGroup>(options.mounts, options.shareThreshold);
    case GroupId::Network: return std::make_unique<NetworkGroup>(options.interfaces);
    case GroupId::Wifi: return std::make_unique<WifiGroup>();
    case GroupId::Uptime: return std::make_unique<UptimeGroup>();
    case GroupId::Fan: return std::make_unique<FanGroup>();
    case GroupId::Power: return std::make_unique<PowerGroup>();
    case GroupId::Environment: return std::make_unique<EnvironmentGroup>();
  }
  return nullptr;
}

// Reads the summary line of all CPUs, whose first field is exactly "cpu"; "cpu0" is refused. "cpu
// 100 0 50 800 50 0 0 0" gives a total of 1000 and an idle time of 850. times is written only on
// success.
bool parseCpuTimes(string_view text, CpuTimes *times) {
  string_view line = firstLine(text);
  if (nextField(&line) != "cpu") return false;
  CpuTimes parsed;
  // user nice system idle iowait irq softirq steal; guest and guest_nice
  // are counted in user and nice already. Kernels before 2.6.11 end early.
  int fields = 0;
  for (; fields < 8; ++fields) {
    const string_view field = nextField(&line);
    if (field.empty()) break;
    std::uint64_t ticks = 0;
    // Far more than centuries of ticks: the sum cannot wrap.
    if (!xap::parseWhole(field, &ticks) || ticks > (1ull << 50)) return false;
    parsed.total += ticks;
    // Waiting for I/O counts as idle, since the CPU has nothing to run then.
    if (fields == 3 || fields == 4) parsed.idle += ticks;
  }
  // The first four fields, up to idle, must be there; without idle no share can be calculated.
  if (fields < 4) return false;
  *times = parsed;
  return true;
}

// The counters only make sense as differences. From a total of 1000 with 850 idle to 1200 with
// 1000, 50 of 200 ticks were busy: 25000, or 25 %. No time passed, or a counter that went back,
// gives false and leaves the result alone.
bool cpuUse(const CpuTimes &before, const CpuTimes &after, int64_t *milli) {
  if (after.total <= before.total || after.idle < before.idle) return false;
  const std::uint64_t total = after.total - before.total;
  const std::uint64_t idle = after.idle - before.idle;
  // Without this the unsigned subtraction below would wrap to a huge share.
  if (idle > total) return false;
  *milli = std::llround(static_cast<double>(total - idle) * 100000 /
                        static_cast<double>(total));
  return true;
}

// Takes the first three fields and ignores the rest of the line: "0.52 0.58 0.59 1/389 12345"
// gives 520, 580 and 590. All three must parse before any is written to result.
bool parseLoad(string_view text, int64_t (&result)[3]) {
  string_view rest = firstLine(text);
  int64_t parsed[3];
  for (int64_t &load : parsed) {
    double value = 0;
    if (!xap::parseDecimal(nextField(&rest), &value) || value < 0 || value > 1e6)
      return false;
    load = milli(value);
  }
  for (int i = 0; i < 3; ++i) result[i] = parsed[i];
  return true;
}

bool parseMemory(string_view text, Memory *memory) {
  Memory parsed;
  // The four keys found, a bit each: the table is read no further once
  // they are (they lead it; MemAvailable since Linux 3.14).
  unsigned seen = 0;
  while (!text.empty() && seen != 0xf) {
    const string_view line = firstLine(text);
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    const size_t colon = line.find(':');
    if (colon == string_view::npos) continue;
    const string_view key = line.substr(0, colon);
    // Whole keys are compared, so neighbours such as MemFree and SwapCached give 0 and are passed
    // over.
    const unsigned bit = key == "MemTotal"       ? 1
                         : key == "MemAvailable" ? 2
                         : key == "SwapTotal"    ? 4
                         : key == "SwapFree"     ? 8
                                                 : 0;
    if (bit == 0) continue;
    std::uint64_t *field = bit == 1   ? &parsed.total
                           : bit == 2 ? &parsed.available
                           : bit == 4 ? &parsed.swapTotal
                                      : &parsed.swapFree;
    string_view rest = line.substr(colon + 1);
    const string_view number = nextField(&rest);
    const string_view unit = nextField(&rest);
    if (!xap::parseWhole(number, field) || unit != "kB" || *field > (1ull << 50))
      return false;
    // The bit records that the key was there, whatever its value: a SwapTotal of 0 is found, which
    // is how a board without swap passes.
    seen |= bit;
  }
  // A kernel without MemAvailable (before 3.14) is not read.
  if (seen != 0xf) return false;
  *memory = parsed;
  return true;
}

// Finds one interface's row below the two headers and takes its third number, the signal level.
// False covers both a missing row and a level that cannot be used.
bool parseWireless(string_view text, string_view interface, int64_t *result) {
  for (int line = 0; !text.empty(); ++line) {
    const string_view row = firstLine(text);
    text.remove_prefix(std::min(text.size(), row.size() + 1));
    if (line < 2) continue;
    string_view rest = row;
    string_view name = nextField(&rest);
    if (name.size() < 2 || name.back() != ':' ||
        name.substr(0, name.size() - 1) != interface)
      continue;
    nextField(&rest);  // status
    nextField(&rest);  // link quality
    double level = 0;
    if (!xap::parseDecimal(nextField(&rest), &level) || level < -256 || level > 256)
      return false;
    // Some drivers give the level as an unsigned byte: 211 stands for 211 - 256 = -45 dBm, while
    // -45 is kept as it is.
    if (level >= 64) level -= 256;
    *result = milli(level);
    return true;
  }
  return false;
}

// from_chars does not accept the "0x" of a hexadecimal number, so it is removed first.
bool parseThrottled(string_view text, std::uint32_t *bits) {
  string_view value = firstLine(text);
  if (value.starts_with("0x")) value.remove_prefix(2);
  std::uint32_t parsed = 0;
  const auto [stop, error] =
      std::from_chars(value.data(), value.data() + value.size(), parsed, 16);
  // The number must fill the whole line and fit 32 bits; otherwise bits keeps its old value.
  if (value.empty() || error != std::errc() || stop != value.data() + value.size())
    return false;
  *bits = parsed;
  return true;
}

// Splits each line before undoing the escapes, because a blank inside a path is written as \040
// and would otherwise divide the field. Lines that are skipped do not count towards max.
std::vector<Mount> parseMounts(string_view text, size_t max) {
  std::vector<Mount> mounts;
  while (!text.empty() && mounts.size() < max) {
    string_view line = firstLine(text);
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    const string_view source = nextField(&line);
    const string_view point = nextField(&line);
    const string_view type = nextField(&line);
    if (source.empty() || point.empty() || type.empty() || point[0] != '/') continue;
    mounts.push_back({unescapeMount(source), unescapeMount(point), std::string(type)});
  }
  return mounts;
}

// Chooses the mounts to measure: first every file system on a device, then the points the settings
// list, whatever their type, so a listed tmpfs is kept too. has looks at kept as it grows, so
// later entries are compared with those already chosen.
std::vector<Mount> dataMounts(const std::vector<Mount> &table,
                              const std::vector<std::string> &listed) {
  std::vector<Mount> kept;
  const auto has = [&kept](const auto &same) {
    for (const Mount &mount : kept)
      if (same(mount)) return true;
    return false;
  };
  for (const Mount &mount : table) {
    if (!mount.source.starts_with("/dev/") || mount.source.starts_with("/dev/loop") ||
        mount.type == "squashfs")
      continue;
    // A device mounted in several places, as with a bind mount, would give the same numbers again;
    // its first mount in the table stands for it.
    if (has([&](const Mount &other) { return other.source == mount.source; })) continue;
    kept.push_back(mount);
  }
  for (const std::string &point : listed) {
    if (has([&](const Mount &other) { return other.point == point; })) continue;
    // The last mount of a point is the one seen there.
    const Mount *last = nullptr;
    for (const Mount &mount : table)
      if (mount.point == point) last = &mount;
    if (last != nullptr) kept.push_back(*last);
  }
  return kept;
}

// A point made only of slashes has nothing to build a name from, so it is called "root".
std::string mountName(string_view point) {
  for (const char c : point)
    if (c != '/') return endpointName(point);
  return "root";
}

// Turns a backslash with three octal digits back into its byte and copies everything else, a lone
// backslash included. The first digit goes no higher than 3, so the result fits one byte: \040 is
// 4 * 8 = 32, a blank.
std::string unescapeMount(string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
        text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
        text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                               (text[i + 3] - '0'));
      // Passes over the three digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool parseNumber(string_view text, double *value) {
  // Kernel attributes end with one line break, which is not part of the number. Only that one is
  // removed.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return xap::parseDecimal(text, value);
}

// Takes whole seconds, not the thousandths that values hold. The offset in the format is fixed
// because gmtime_r gives UTC. A year of four digits needs 26 bytes with the terminator; strftime
// leaves the content undefined when the buffer is too small.
void isoTime(int64_t seconds, char *buffer, size_t size) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Tested before the first byte is written; after that, a time that gmtime_r cannot represent
  // leaves an empty string.
  if (size == 0) return;
  buffer[0] = '\0';
  if (gmtime_r(&when, &parts) == nullptr) return;
  std::strftime(buffer, size, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
}

}  // namespace xapsensors
