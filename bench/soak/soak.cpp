// Soak: the hub under a long mixed load in the private network made by
// bench/soak/run.sh.
//
//   soak HUB_PROGRAM REMOTE_PID [DATAGRAMS] [RATE]
//
// Runs in host A's namespace (interface "va", 10.9.0.1/24). One paced
// sender offers DATAGRAMS datagrams (default 1,000,000) at RATE per
// second (default 2,500) to 10.9.0.255:3639, from two sockets: one made
// in the remote host's namespace (REMOTE_PID, 10.9.0.2) and one unbound
// broadcasting socket on host A, as local applications use. The mix:
//
//   remote: sequenced xAP messages, oversize datagrams (1,600 to 4,000
//           bytes, sequenced in the same stream), random bytes;
//   local:  sequenced xAP messages, random bytes and broken texts,
//           heartbeats of 1,000 ports (4000 to 4999) coming and going,
//           alive then stop, at most 5 alive at a time, and heartbeats
//           that the hub must refuse (bad or missing port or interval).
//
// Eight live receivers on 127.0.0.1:3640-3647 register by heartbeats
// before the load and every 20 s during it, so they stay registered
// throughout. Each must get every datagram sent (the hub relays them all,
// oversize ones cut to 1,499 bytes), both sequenced streams complete and
// in order. The hub's resident memory is sampled after start-up, after
// the 1,000 ports registered, and every 100,000 datagrams.
//
// Every loop is bounded in count and time; the hub is ended by its pid.
#include "../net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kBroadcast = "10.9.0.255";
constexpr int kHubPort = 3639;
constexpr int kFirstLive = 3640;
constexpr int kLive = 8;
constexpr int kFirstChurn = 4000;
constexpr int kChurnPorts = 1000;
constexpr int kChurnAlive = 5;
constexpr size_t kCut = 1499;  // the hub reads at most this much

using bench::address;
using bench::nowNs;
using bench::sleepMs;
using bench::udp;

// Returns the number that follows the given label in the process's status file, in KiB. atol skips
// the blanks before the digits and stops at the unit behind them. The result is -1 when the file
// can't be opened or has no such line; a process that has exited but is not yet reaped has no
// memory lines.
long residentKiB(pid_t pid, const char *field = "VmRSS:") {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  std::FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, fp) != nullptr)
    if (std::strncmp(line, field, length) == 0) kib = std::atol(line + length);
  std::fclose(fp);
  return kib;
}

// Adds up the kernel's drop counters, the last column of /proc/net/udp, for local ports from
// firstPort up to but not including firstPort + ports. The table covers only the reader's own
// network namespace, so this has to run on host A's side.
uint64_t socketDrops(int firstPort, int ports) {
  std::FILE *fp = std::fopen("/proc/net/udp", "r");
  if (fp == nullptr) return 0;
  char line[512];
  uint64_t sum = 0;
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    unsigned slot, ip, port;
    // The column headings don't start with a number and are skipped here. Address and port are
    // hexadecimal: the hub's port 3639 shows as 0E37.
    if (std::sscanf(line, " %u: %x:%x", &slot, &ip, &port) != 3) continue;
    if (static_cast<int>(port) < firstPort || static_cast<int>(port) >= firstPort + ports)
      continue;
    // Lines may end in padding, so the end is first moved back over blanks and the newline, then
    // the start of the last word is searched backwards from there.
    const char *end = line + std::strlen(line);
    while (end > line && (end[-1] == '\n' || end[-1] == ' ')) --end;
    const char *field = end;
    while (field > line && field[-1] != ' ') --field;
    sum += std::strtoull(field, nullptr, 10);
  }
  std::fclose(fp);
  return sum;
}

// ---------------------------------------------------------------------------
// Sequenced texts: a fixed prefix naming the stream, then seq=<10 digits>.

const std::string kRemotePrefix =
    "xap-header\n{\nv=12\nhop=1\nuid=FF.00000200:0000\nclass=soak.remote\n"
    "source=bench.soak.remote\n}\nsoak.remote\n{\nseq=";
const std::string kLocalPrefix =
    "xap-header\n{\nv=12\nhop=1\nuid=FF.00000300:0000\nclass=soak.local\n"
    "source=bench.soak.local\n}\nsoak.local\n{\nseq=";

// size is the wanted length of the whole text, tail included. The fixed part for the remote prefix
// is 108 + 10 + 6 + 3 = 127 bytes, so a request for 120 gives 127 bytes and one for 200 gives
// exactly 200.
std::string sequenced(const std::string &prefix, uint64_t seq, size_t size) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010llu", static_cast<unsigned long long>(seq));
  std::string text = prefix + digits + "\ntext=";
  const std::string tail = "\n}\n";
  // The comparison also keeps the unsigned subtraction from wrapping when the fixed parts are
  // already longer than size.
  if (size > text.size() + tail.size()) text.append(size - text.size() - tail.size(), 'y');
  text.append(tail);
  return text;
}

// Needs ten readable bytes at the given place; serve() checks the length first. Ten digits stay
// below 10^10, so the sum can't overflow, and UINT64_MAX as the mark for a non-digit can't be
// mistaken for a real number.
uint64_t readSeq(const char *at) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (at[i] < '0' || at[i] > '9') return UINT64_MAX;
    v = v * 10 + static_cast<uint64_t>(at[i] - '0');
  }
  return v;
}

// ---------------------------------------------------------------------------
// Live receivers

struct Stream {
  // next is the number expected now. For arrivals 0, 1, 4, 3 the 4 adds 2 to gaps and sets next to
  // 5, then the 3 counts as disorder. A late arrival doesn't lower gaps again, and a duplicate
  // counts as disorder too.
  uint64_t next = 0, gaps = 0, disorder = 0;
  void see(uint64_t seq) {
    if (seq == next) {
      ++next;
    } else if (seq > next) {
      gaps += seq - next;
      next = seq + 1;
    } else {
      ++disorder;
    }
  }
};

struct Tally {
  uint64_t total = 0, cut = 0;  // cut: datagrams of exactly 1,499 bytes
  Stream remote, local;
};

// Four threads share the eight sockets by index: thread t serves t and t + 4. Each tally thus has
// a single writing thread and needs no lock. The main thread follows progress through the atomic
// totals and reads or resets the tallies only once the threads have gone idle.
class Receivers {
 public:
  Receivers() {
    for (int i = 0; i < kLive; ++i)
      fds_.push_back(bench::receiverSocket(kFirstLive + i));
    tallies_.resize(kLive);
    total_ = std::make_unique<std::atomic<uint64_t>[]>(kLive);
    // Threads start last because serve() uses the descriptors, tallies and totals at once; none of
    // these containers may change size from here on.
    for (int t = 0; t < 4; ++t) threads_.emplace_back([this, t] { serve(t, 4); });
  }
  ~Receivers() {
    // Each thread sees the flag after at most one 50 ms wait once its sockets are drained. Joining
    // comes before closing, so no thread still reads from a descriptor that has been closed.
    stop_ = true;
    for (auto &t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }
  // Between loads only: every thread idle.
  void reset() {
    for (int i = 0; i < kLive; ++i) {
      tallies_[static_cast<size_t>(i)] = Tally{};
      total_[i] = 0;
    }
  }
  uint64_t total() const {
    uint64_t s = 0;
    for (int i = 0; i < kLive; ++i) s += total_[i];
    return s;
  }
  uint64_t minTotal() const {
    // Starting from the largest value lets the first receiver's count replace it; the result is
    // the count of the receiver that is furthest behind.
    uint64_t m = UINT64_MAX;
    for (int i = 0; i < kLive; ++i) m = std::min<uint64_t>(m, total_[i]);
    return m;
  }
  const Tally &tally(int i) const { return tallies_[static_cast<size_t>(i)]; }

 private:
  void serve(int t, int threads) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = t; i < kLive; i += threads) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, fds_[static_cast<size_t>(i)], &ev);
    }
    constexpr int kBatch = 64;
    std::vector<std::array<char, 1600>> buffers(kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    epoll_event events[16];
    while (!stop_) {
      const int n = epoll_wait(ep, events, 16, 50);
      for (int e = 0; e < n; ++e) {
        const int i = static_cast<int>(events[e].data.u32);
        Tally &tally = tallies_[static_cast<size_t>(i)];
        // At most 64 batches of 64, or 4,096 datagrams, are taken from one socket before the
        // thread's other socket gets its turn. The epoll registration is level-triggered, so
        // whatever is left is reported again by the next wait.
        for (int round = 0; round < 64; ++round) {
          for (int k = 0; k < kBatch; ++k) {
            // The buffer is larger than kCut, so a datagram longer than 1,499 bytes would show its
            // greater length and not be counted as cut.
            iov[k] = {buffers[static_cast<size_t>(k)].data(), 1600};
            // recvmmsg writes results back into these headers, so they are set up afresh for each
            // batch.
            std::memset(&msgs[k], 0, sizeof msgs[k]);
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
          }
          const int got = recvmmsg(fds_[static_cast<size_t>(i)], msgs, kBatch,
                                   MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          for (int k = 0; k < got; ++k) {
            const char *b = buffers[static_cast<size_t>(k)].data();
            const size_t length = msgs[k].msg_len;
            ++tally.total;
            // Exactly 1,499 bytes identifies a cut datagram because the sender never offers that
            // length itself: its other datagrams end at 1,498 bytes or below.
            if (length == kCut) ++tally.cut;
            // The length test comes first since the buffers are reused: behind a short datagram,
            // bytes of an earlier one may remain and could pass for a prefix and a number.
            if (length >= kRemotePrefix.size() + 10 &&
                std::memcmp(b, kRemotePrefix.data(), kRemotePrefix.size()) == 0)
              tally.remote.see(readSeq(b + kRemotePrefix.size()));
            else if (length >= kLocalPrefix.size() + 10 &&
                     std::memcmp(b, kLocalPrefix.data(), kLocalPrefix.size()) == 0)
              tally.local.see(readSeq(b + kLocalPrefix.size()));
          }
          // Added after the tally updates of this batch, so a thread that reads the new total also
          // sees the tallies that belong to it.
          total_[i] += static_cast<uint64_t>(got);
          // A batch that isn't full means the queue was empty, which saves a further call just to
          // learn that.
          if (got < kBatch) break;
        }
      }
    }
    close(ep);
  }

  std::vector<int> fds_;
  std::vector<Tally> tallies_;
  std::unique_ptr<std::atomic<uint64_t>[]> total_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

void settle(const Receivers &r) {
  uint64_t last = r.total();
  // Returns when a 25 ms step brings no new datagram, but not before the fifth step: at least 125
  // ms, at most 80 steps or 2 s. It also returns after the 2 s if datagrams are still arriving.
  for (int i = 0; i < 80; ++i) {
    sleepMs(25);
    const uint64_t now = r.total();
    if (now == last && i >= 4) return;
    last = now;
  }
}

// ---------------------------------------------------------------------------
// Senders

int remoteSocket(pid_t remote) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/ns/net", remote);
  // The handle for the way back is opened before the switch, while the thread's own namespace is
  // still host A's.
  const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int other = open(path, O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread, so the receiver threads stay on host A.
  if (own < 0 || other < 0 || setns(other, CLONE_NEWNET) != 0) {
    std::perror("enter remote namespace");
    std::exit(1);
  }
  // A socket belongs to the namespace it was created in and keeps it after the thread returns, so
  // later sends through it leave from the remote host.
  const int fd = udp();
  const int one = 1;
  // Without this option the kernel refuses a sendto to the broadcast address.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  if (setns(own, CLONE_NEWNET) != 0) {
    std::perror("leave remote namespace");
    std::exit(1);
  }
  close(own);
  close(other);
  return fd;
}

int localSocket() {
  const int fd = udp();
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  return fd;
}

// The port also goes into the uid and source, so each port looks like a sender of its own: 4000
// gives uid FF.00000FA0:0000. With a null interval the line x-no-interval=1 takes the place of the
// interval line.
std::string heartbeat(const char *cls, int port, const char *interval) {
  char text[320];
  std::snprintf(text, sizeof text,
                "xap-hbeat\n{\nv=12\nhop=1\nuid=FF.%08X:0000\nclass=%s\n"
                "source=bench.soak.p%d\n%s%s%s\nport=%d\n}\n",
                static_cast<unsigned>(port), cls, port,
                interval != nullptr ? "interval=" : "", interval != nullptr ? interval : "",
                interval != nullptr ? "" : "x-no-interval=1", port);
  return text;
}

struct Sender {
  int remote, local;
  sockaddr_in hub = address(kBroadcast, kHubPort);
  // sent counts what the kernel accepted and is the number each receiver must reach; remoteSeq and
  // localSeq hold the next number to use, which equals the count of numbers used so far.
  uint64_t sent = 0, oversize = 0, failed = 0;
  uint64_t remoteSeq = 0, localSeq = 0;
  uint64_t counts[8] = {};

  void send(int fd, const void *data, size_t length) {
    for (int tries = 0; tries < 1000; ++tries) {
      if (sendto(fd, data, length, 0, reinterpret_cast<const sockaddr *>(&hub),
                 sizeof hub) >= 0) {
        ++sent;
        if (length > kCut) ++oversize;
        return;
      }
      // Full buffers are retried at once, up to 1,000 tries; another error ends the attempt. The
      // caller has already used up the sequence number, so a failed send also leaves a gap in its
      // stream.
      if (errno != ENOBUFS && errno != EAGAIN) break;
    }
    ++failed;
  }
  void send(int fd, const std::string &text) { send(fd, text.data(), text.size()); }

  void announceLive() {
    for (int i = 0; i < kLive; ++i)
      send(local, heartbeat("xap-hbeat.alive", kFirstLive + i, "60"));
  }
};

// The order must match the branches in main that raise counts[0] to counts[7].
const char *const kKinds[8] = {"remote message", "remote oversize", "remote garbage",
                               "local message",  "local garbage",   "alive heartbeat",
                               "stop heartbeat", "refused heartbeat"};

}  // namespace

// Opens the receivers, starts the hub, repeats registration until a probe reaches every receiver,
// sets the counters to zero, runs the paced load, waits for the traffic to drain and compares each
// receiver with the sender. Exit status is 0 for a pass, 1 for a failure, 2 for bad arguments.
int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: soak HUB_PROGRAM REMOTE_PID [DATAGRAMS] [RATE]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string program = argv[1];
  const pid_t remotePid = static_cast<pid_t>(std::atoi(argv[2]));
  const uint64_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
  const double rate = argc > 4 ? std::atof(argv[4]) : 2500;
  // Arguments that aren't numbers are read as 0 and are refused here as well; the lower bound on
  // the rate also keeps the divisions by it sound.
  if (count < 1000 || rate < 100 || rate > 1e6) {
    std::fprintf(stderr, "DATAGRAMS at least 1000, RATE from 100 to 1000000\n");
    return 2;
  }
  const char *tmp = std::getenv("TMPDIR");
  const std::string log = std::string(tmp != nullptr ? tmp : "/tmp") + "/soak-hub.log";

  Receivers receivers;
  // Receiver threads already run, and the child has only a copy of the calling thread. It
  // therefore just opens the log, redirects its output and calls exec; the strings it needs were
  // built beforehand.
  const pid_t hub = fork();
  if (hub == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(program.c_str(), program.c_str(), "-i", "va", static_cast<char *>(nullptr));
    // _exit skips destructors and buffered output; a normal exit path in the child would try to
    // join threads that don't exist there.
    _exit(127);
  }
  sleepMs(500);
  const long rssStart = residentKiB(hub);

  Sender s{remoteSocket(remotePid), localSocket()};
  // Registration of the live receivers, checked by a probe through the hub.
  bool registered = false;
  for (int attempt = 0; attempt < 50 && !registered; ++attempt) {
    s.announceLive();
    // The first probe moves remote.next from 0 to 10,000,000,000, which is the sign of arrival
    // tested below. Repeats count as disorder, but the reset wipes that out.
    s.send(s.remote, sequenced(kRemotePrefix, 9999999999ull, 200));
    settle(receivers);
    registered = true;
    for (int i = 0; i < kLive; ++i) registered = registered && receivers.tally(i).remote.next > 0;
    if (!registered) sleepMs(100);
  }
  if (!registered) {
    std::fprintf(stderr, "live receivers not reached (hub log: %s)\n", log.c_str());
    kill(hub, SIGKILL);
    waitpid(hub, nullptr, 0);
    return 1;
  }
  // Both sides go back to zero together, or the probe and the first heartbeats would upset the
  // final comparison. The settle() just before leaves the threads idle, as reset() requires.
  // failed is kept, so a failed send during registration still fails the run.
  receivers.reset();
  s.sent = s.oversize = 0;
  // The kernel's drop counters only grow during a socket's life, so the load's share is the
  // difference from these values.
  const uint64_t hubDropsBefore = socketDrops(kHubPort, 1);
  const uint64_t liveDropsBefore = socketDrops(kFirstLive, kLive);

  std::printf("soak: %llu datagrams at %.0f/s to the hub, %d live receivers, "
              "%d churning ports\n",
              static_cast<unsigned long long>(count), rate, kLive, kChurnPorts);
  std::printf("resident after start-up: %ld KiB\n", rssStart);
  std::fflush(stdout);

  // The fixed seed gives the same sequence of kinds, sizes and junk in each run; the timed
  // heartbeats draw no random numbers.
  std::mt19937_64 random(20240501);
  std::vector<char> junk(4096);
  // Both counters only grow. The ports alive are those numbered from churnStopped up to churnAlive
  // - 1, taken modulo 1,000, like a queue: number 1003 is port 4003 in its second round.
  uint64_t churnAlive = 0, churnStopped = 0;
  long rssRegistered = -1, rssMax = rssStart;
  std::vector<std::pair<uint64_t, long>> samples;
  const uint64_t start = nowNs();
  const double gap = 1e9 / rate;
  // Three times the planned duration plus a minute: 1,000,000 datagrams at 2,500 per second take
  // 400 s, so the limit is 1,260 s.
  const uint64_t deadline = start + static_cast<uint64_t>(3.0 * static_cast<double>(count) / rate * 1e9) +
                            60ull * 1000000000ull;
  uint64_t nextAnnounce = start + 20ull * 1000000000ull;
  bool timedOut = false;
  for (uint64_t i = 0; i < count; ++i) {
    // Computed from the start and not from the previous send, so delays don't add up: after a
    // stall, overdue datagrams go out without waiting until the schedule is met again.
    const uint64_t due = start + static_cast<uint64_t>(gap * static_cast<double>(i));
    uint64_t now;
    while ((now = nowNs()) < due) {
      // The last 200 microseconds are spent polling the clock, for an exact send time; at the
      // default rate datagrams are 400 microseconds apart.
      if (due - now > 200000) sleepMs(0);
    }
    if (now > deadline) {
      timedOut = true;
      break;
    }
    if (now >= nextAnnounce) {
      // Counted in the total: the hub relays heartbeats as well.
      s.announceLive();
      // Counted from now, so a long stall leads to one round and not to several in a row. These
      // rounds come on top of count: a 400 s run has about 19 of them, or 152 more datagrams.
      nextAnnounce = now + 20ull * 1000000000ull;
    }
    // The width of each range below is its share in percent: 50, 5, 10, 10, 10, 7, 7 and 1.
    const unsigned pick = static_cast<unsigned>(random() % 100);
    const auto fillJunk = [&](size_t length) {
      for (size_t k = 0; k < length; ++k) junk[k] = static_cast<char>(random());
    };
    if (pick < 50) {
      ++s.counts[0];
      // Sizes asked for are 120 to 1,419 bytes, which stay below kCut and arrive whole.
      s.send(s.remote, sequenced(kRemotePrefix, s.remoteSeq++,
                                 120 + static_cast<size_t>(random() % 1300)));
    } else if (pick < 55) {
      ++s.counts[1];
      // The sequence number ends at byte 118, so it survives the cut and the receivers can still
      // follow the stream.
      s.send(s.remote, sequenced(kRemotePrefix, s.remoteSeq++,
                                 1600 + static_cast<size_t>(random() % 2400)));
    } else if (pick < 65) {
      ++s.counts[2];
      // Gives 1 to 1,498 bytes, one short of kCut, so junk can't be counted as a cut datagram.
      const size_t length = 1 + static_cast<size_t>(random() % (kCut - 1));
      fillJunk(length);
      s.send(s.remote, junk.data(), length);
    } else if (pick < 75) {
      ++s.counts[3];
      s.send(s.local, sequenced(kLocalPrefix, s.localSeq++,
                                120 + static_cast<size_t>(random() % 600)));
    } else if (pick < 85) {
      ++s.counts[4];
      // Random bytes, or the start of a heartbeat cut anywhere, or an
      // oversize text from host A.
      const unsigned form = static_cast<unsigned>(random() % 3);
      if (form == 0) {
        const size_t length = 1 + static_cast<size_t>(random() % (kCut - 1));
        fillJunk(length);
        s.send(s.local, junk.data(), length);
      } else if (form == 1) {
        const std::string hb = heartbeat("xap-hbeat.alive", 5000, "60");
        // Sends 1 to size - 1 bytes, so at least the final newline is missing.
        s.send(s.local, hb.data(), 1 + static_cast<size_t>(random() % (hb.size() - 1)));
      } else {
        std::string big = "xap-hbeat\n{\nv=12\nhop=1\nclass=xap-hbeat.alive\ninterval=60\nport=5001\n";
        // The padding alone exceeds kCut, so this text is always cut and raises oversize although
        // it comes from the local socket.
        big.append(1600 + static_cast<size_t>(random() % 1000), 'z');
        s.send(s.local, big);
      }
    } else if (pick < 92) {
      ++s.counts[5];
      // A new port while fewer than kChurnAlive are alive, else the
      // newest one again: at most kChurnAlive churning ports are alive.
      if (churnAlive - churnStopped < kChurnAlive) {
        s.send(s.local, heartbeat("xap-hbeat.alive",
                                  kFirstChurn + static_cast<int>(churnAlive % kChurnPorts), "60"));
        ++churnAlive;
      } else {
        // Five are alive here, so churnAlive is at least 5 and the subtraction can't wrap. With
        // 1003 announced and 998 stopped, number 1002 is repeated, which is port 4002; the counter
        // stays as it is.
        s.send(s.local, heartbeat("xap-hbeat.alive",
                                  kFirstChurn + static_cast<int>((churnAlive - 1) % kChurnPorts),
                                  "60"));
      }
    } else if (pick < 99) {
      ++s.counts[6];
      if (churnStopped < churnAlive) {  // the oldest alive port goes
        s.send(s.local, heartbeat("xap-hbeat.stop",
                                  kFirstChurn + static_cast<int>(churnStopped % kChurnPorts),
                                  "60"));
        ++churnStopped;
      } else {
        s.send(s.local, heartbeat("xap-hbeat.stop", 6000, "60"));  // never known
      }
    } else {
      ++s.counts[7];
      static const char *const kBad[] = {"0", "70000", "-1", "abc"};
      const unsigned form = static_cast<unsigned>(random() % 5);
      std::string text;
      if (form < 4) {
        text = heartbeat("xap-hbeat.alive", 4000, "60");
        // Only the port line matches, since the source holds p4000 and the uid holds the port in
        // hexadecimal.
        const size_t at = text.find("port=4000");
        text.replace(at, 9, std::string("port=") + kBad[form]);
      } else {
        text = heartbeat("xap-hbeat.alive", 5002, nullptr);  // no interval
      }
      s.send(s.local, text);
    }
    // Taken once, when the thousandth new port has been announced. A short run may end before
    // that, and the report then shows -1.
    if (rssRegistered < 0 && churnAlive >= kChurnPorts) rssRegistered = residentKiB(hub);
    if ((i + 1) % 100000 == 0) {
      const long rss = residentKiB(hub);
      rssMax = std::max(rssMax, rss);
      samples.emplace_back(i + 1, rss);
      std::printf("  %8llu sent, hub resident %ld KiB, live receivers' lowest count %llu\n",
                  static_cast<unsigned long long>(i + 1), rss,
                  static_cast<unsigned long long>(receivers.minTotal()));
      std::fflush(stdout);
    }
  }
  // Taken before the waits below, so the reported rate covers only the sending.
  const double seconds = static_cast<double>(nowNs() - start) / 1e9;
  settle(receivers);
  // The pause and second wait catch traffic that resumes after a lull which the first wait took
  // for the end.
  sleepMs(200);
  settle(receivers);

  // With WNOHANG, 0 means the child still runs. If it has ended, this call reaps it, and its pid
  // must not be signalled afterwards.
  const bool hubRunning = waitpid(hub, nullptr, WNOHANG) == 0;
  const long rssEnd = residentKiB(hub);
  // The kernel's own high-water mark also covers peaks between two samples.
  const long rssPeak = residentKiB(hub, "VmHWM:");
  const uint64_t hubDrops = socketDrops(kHubPort, 1) - hubDropsBefore;
  const uint64_t liveDrops = socketDrops(kFirstLive, kLive) - liveDropsBefore;

  std::printf("sent %llu datagrams in %.1f s (%.0f/s), %llu oversize, %llu sends failed%s\n",
              static_cast<unsigned long long>(s.sent), seconds,
              static_cast<double>(s.sent) / seconds,
              static_cast<unsigned long long>(s.oversize),
              static_cast<unsigned long long>(s.failed), timedOut ? ", TIMED OUT" : "");
  std::printf("mix:");
  for (int k = 0; k < 8; ++k)
    std::printf("%s %s %llu", k ? "," : "", kKinds[k], static_cast<unsigned long long>(s.counts[k]));
  std::printf("\nchurning ports: %llu alive and %llu stop heartbeats over %d ports\n",
              static_cast<unsigned long long>(churnAlive),
              static_cast<unsigned long long>(churnStopped), kChurnPorts);
  std::printf("hub resident: %ld KiB after start-up, %ld KiB after the %d ports registered, "
              "%ld KiB at the end, highest sample %ld KiB, peak (VmHWM) %ld KiB\n",
              rssStart, rssRegistered, kChurnPorts, rssEnd, rssMax, rssPeak);
  std::printf("drops at the hub's socket %llu, at the live receivers' sockets %llu\n",
              static_cast<unsigned long long>(hubDrops),
              static_cast<unsigned long long>(liveDrops));
  // Memory figures and socket drop counts are only printed; they don't enter the verdict.
  bool ok = hubRunning && !timedOut && s.failed == 0;
  for (int i = 0; i < kLive; ++i) {
    const Tally &t = receivers.tally(i);
    // Comparing next with the sender's counter catches loss at the end of a stream, which leaves
    // no gap: if 9 of the numbers 0 to 9 is lost, gaps stays 0 but next is 9 and not 10.
    const bool good = t.total == s.sent && t.remote.next == s.remoteSeq &&
                      t.remote.gaps == 0 && t.remote.disorder == 0 &&
                      t.local.next == s.localSeq && t.local.gaps == 0 &&
                      t.local.disorder == 0 && t.cut == s.oversize;
    ok = ok && good;
    std::printf("receiver %d: %llu of %llu datagrams, remote stream %llu of %llu "
                "(gaps %llu, out of order %llu), local stream %llu of %llu "
                "(gaps %llu, out of order %llu), cut to %zu bytes %llu: %s\n",
                kFirstLive + i, static_cast<unsigned long long>(t.total),
                static_cast<unsigned long long>(s.sent),
                static_cast<unsigned long long>(t.remote.next),
                static_cast<unsigned long long>(s.remoteSeq),
                static_cast<unsigned long long>(t.remote.gaps),
                static_cast<unsigned long long>(t.remote.disorder),
                static_cast<unsigned long long>(t.local.next),
                static_cast<unsigned long long>(s.localSeq),
                static_cast<unsigned long long>(t.local.gaps),
                static_cast<unsigned long long>(t.local.disorder), kCut,
                static_cast<unsigned long long>(t.cut), good ? "complete" : "INCOMPLETE");
  }
  std::printf("hub %s\n", hubRunning ? "still running" : "NOT RUNNING");
  if (hubRunning) {
    kill(hub, SIGTERM);
    // Allows about 1 s for the hub to end on SIGTERM. Once this loop has reaped it, the next
    // waitpid returns -1 and not 0, so no SIGKILL goes to a pid that may belong to another process
    // by then.
    for (int i = 0; i < 100 && waitpid(hub, nullptr, WNOHANG) != hub; ++i) sleepMs(10);
    if (waitpid(hub, nullptr, WNOHANG) == 0) {
      kill(hub, SIGKILL);
      waitpid(hub, nullptr, 0);
    }
  }
  close(s.remote);
  close(s.local);
  std::printf("soak %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
