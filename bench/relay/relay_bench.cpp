// Relay benchmark: the hub against a bare relay loop (blocking recvfrom,
// one sendto per client), a batched loop (recvfrom, one sendmmsg to
// every client) and, with RELAY_DRAIN=1, a drain loop (recvmmsg of every
// pending datagram, sendmmsg of all of them), in a private network made
// by bench/relay/run.sh.
//
//   relay_bench HUB_PROGRAM REMOTE_PID [COUNTS...]
//
// Runs in host A's namespace (interface "va", 10.9.0.1/24); the load
// generator's socket is made in the namespace of REMOTE_PID (the remote
// host, 10.9.0.2) and broadcasts to 10.9.0.255. The three relays run side
// by side for a whole client count, each on its own port (the hub on
// 3639, the loops on 3901 and 3902), so that the trials of the three can
// be interleaved: every measurement point is taken as rounds of one
// trial per relay, and the median of the rounds is kept. An idle relay
// sleeps in its blocking call and costs nothing.
//
// N receivers on 127.0.0.1 ports from 3640 count the datagrams, each
// carrying a trial number, a sequence number and its send time. They are
// built never to be the bottleneck: several threads, recvmmsg, and large
// receive buffers on their own sockets. The relays keep the default
// receive buffer on their listening sockets. Every socket's drop counter
// (from /proc/net/udp) is read around every trial, so the report says
// where datagrams were lost: at the relay's socket or at a receiver's.
//
// Every loop is bounded in count and time; every process started here is
// ended by its pid.
#include "../net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kBroadcast = "10.9.0.255";
constexpr int kHubPort = 3639;
constexpr int kFirstPort = 3640;
constexpr int kBarePort = 3901;
constexpr int kBatchedPort = 3902;
constexpr int kDrainPort = 3903;

// Rate search and trials.
constexpr double kLossLimit = 0.001;  // a trial passes under 0.1% loss
constexpr double kStartRate = 1000;
constexpr double kLowestRate = 250;
constexpr double kHighestRate = 1.0e6;
constexpr double kPrecision = 1.04;   // bisection stops at hi/lo below this
constexpr int kMaxSteps = 24;
constexpr double kTrialSeconds = 0.4;
constexpr uint64_t kMinTrialCount = 2000;

int envInt(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}
const int kRounds = std::max(1, envInt("RELAY_ROUNDS", 3));
const bool kVerbose = envInt("RELAY_VERBOSE", 0) != 0;
const bool kDrain = envInt("RELAY_DRAIN", 0) != 0;
// When set, only the CPU trials run, at this rate (for profiling).
const int kCpuRate = envInt("RELAY_CPU_RATE", 0);

using bench::address;
using bench::nowNs;
using bench::sleepMs;
using bench::udp;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// ---------------------------------------------------------------------------
// Datagrams: an xAP event with fixed-width fields at known offsets.

struct Payload {
  std::string text;
  size_t trialAt, seqAt, sentAt;
};

Payload makePayload(size_t size) {
  std::string head =
      "xap-header\n{\nv=12\nhop=1\nuid=FF.00000100:0000\nclass=xapbsc.event\n"
      "source=bench.gen.remote\n}\nxapbsc.event\n{\ntrial=";
  Payload p;
  p.trialAt = head.size();
  head.append("00000000\nseq=");
  p.seqAt = head.size();
  head.append("0000000000\nsent=");
  p.sentAt = head.size();
  head.append("00000000000000000000\ntext=");
  const std::string tail = "\n}\n";
  head.append(size - head.size() - tail.size(), 'x');
  head.append(tail);
  p.text = head;
  return p;
}

void putNumber(char *at, int width, uint64_t value) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

uint64_t getNumber(const char *at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    if (at[i] < '0' || at[i] > '9') return UINT64_MAX;
    v = v * 10 + static_cast<uint64_t>(at[i] - '0');
  }
  return v;
}

// ---------------------------------------------------------------------------
// Socket drop counters of this namespace, by local port.

struct Drops {
  uint64_t relay = 0;      // the relay's listening socket
  uint64_t receivers = 0;  // all receiver sockets together
};

Drops readDrops(int relayPort, int firstReceiver, int receivers) {
  Drops d;
  std::FILE *fp = std::fopen("/proc/net/udp", "r");
  if (fp == nullptr) return d;
  char line[512];
  if (std::fgets(line, sizeof line, fp) == nullptr) {
    std::fclose(fp);
    return d;
  }
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    unsigned slot, localIp, localPort;
    if (std::sscanf(line, " %u: %x:%x", &slot, &localIp, &localPort) != 3) continue;
    // The drop counter is the last field of the line.
    const char *end = line + std::strlen(line);
    while (end > line && (end[-1] == '\n' || end[-1] == ' ')) --end;
    const char *field = end;
    while (field > line && field[-1] != ' ') --field;
    const uint64_t drops = std::strtoull(field, nullptr, 10);
    const int port = static_cast<int>(localPort);
    if (port == relayPort) d.relay += drops;
    if (port >= firstReceiver && port < firstReceiver + receivers) d.receivers += drops;
  }
  std::fclose(fp);
  return d;
}

// ---------------------------------------------------------------------------
// Receivers: N sockets on loopback ports, served by several threads.

class Receivers {
 public:
  Receivers(int count, const Payload &layout) : layout_(layout) {
    for (int i = 0; i < count; ++i)
      fds_.push_back(bench::receiverSocket(kFirstPort + i));
    int got = 0;
    socklen_t length = sizeof got;
    getsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &got, &length);
    bufferBytes_ = got;
    counts_ = std::make_unique<std::atomic<uint64_t>[]>(fds_.size());
    lastSeq_ = std::make_unique<std::atomic<int64_t>[]>(fds_.size());
    const int threads = std::min<int>(count, envInt("RELAY_RECEIVER_THREADS", 8));
    latencies_.resize(static_cast<size_t>(threads));
    for (auto &l : latencies_) l.reserve(200000);
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, t, threads] { serve(t, threads); });
  }
  ~Receivers() {
    stop_ = true;
    for (auto &t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }

  void startTrial(uint32_t trial, bool keepLatency) {
    // Between trials every thread is idle: the previous trial settled.
    keepLatency_ = keepLatency;
    for (size_t i = 0; i < fds_.size(); ++i) {
      counts_[i] = 0;
      lastSeq_[i] = -1;
    }
    disorder_ = 0;
    for (auto &l : latencies_) l.clear();
    trial_ = trial;
  }
  uint64_t minCount() const {
    uint64_t m = UINT64_MAX;
    for (size_t i = 0; i < fds_.size(); ++i) m = std::min<uint64_t>(m, counts_[i]);
    return m;
  }
  uint64_t total() const {
    uint64_t s = 0;
    for (size_t i = 0; i < fds_.size(); ++i) s += counts_[i];
    return s;
  }
  uint64_t disorder() const { return disorder_; }
  std::vector<uint64_t> latencies() {
    // Read after the sender stopped and the receivers went quiet.
    std::vector<uint64_t> all;
    for (auto &l : latencies_) all.insert(all.end(), l.begin(), l.end());
    return all;
  }
  int size() const { return static_cast<int>(fds_.size()); }
  int threads() const { return static_cast<int>(threads_.size()); }
  int bufferBytes() const { return bufferBytes_; }

 private:
  void serve(int t, int threads) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = static_cast<size_t>(t); i < fds_.size();
         i += static_cast<size_t>(threads)) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
    }
    constexpr int kBatch = 64;
    std::vector<std::array<char, 1600>> buffers(kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    epoll_event events[128];
    while (!stop_) {
      const int n = epoll_wait(ep, events, 128, 50);
      for (int e = 0; e < n; ++e) {
        const size_t i = events[e].data.u64;
        // Bounded: at most 64 batches per socket per wake-up.
        for (int round = 0; round < 64; ++round) {
          for (int k = 0; k < kBatch; ++k) {
            iov[k] = {buffers[static_cast<size_t>(k)].data(), 1600};
            std::memset(&msgs[k], 0, sizeof msgs[k]);
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
          }
          const int got = recvmmsg(fds_[i], msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          const uint64_t now = nowNs();
          const uint32_t trial = trial_;
          for (int k = 0; k < got; ++k) {
            const char *b = buffers[static_cast<size_t>(k)].data();
            if (msgs[k].msg_len < layout_.sentAt + 20) continue;
            if (getNumber(b + layout_.trialAt, 8) != trial) continue;
            const auto seq = static_cast<int64_t>(getNumber(b + layout_.seqAt, 10));
            if (seq <= lastSeq_[i]) ++disorder_;
            lastSeq_[i] = seq;
            ++counts_[i];
            if (keepLatency_)
              latencies_[static_cast<size_t>(t)].push_back(
                  now - getNumber(b + layout_.sentAt, 20));
          }
          if (got < kBatch) break;
        }
      }
    }
    close(ep);
  }

  Payload layout_;
  std::vector<int> fds_;
  int bufferBytes_ = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::unique_ptr<std::atomic<int64_t>[]> lastSeq_;
  std::atomic<uint64_t> disorder_{0};
  std::vector<std::vector<uint64_t>> latencies_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> trial_{0};
  std::atomic<bool> keepLatency_{false};
};

// ---------------------------------------------------------------------------
// The relays

// The reference loops: blocking recvfrom, then one sendto per client
// (bare) or one sendmmsg to all clients (batched). The listening socket
// keeps the default receive buffer, as the hub's does.
//
// A third loop, "drain", models a change to the hub rather than a floor:
// it waits in select as the hub does, then at each wake-up reads every
// pending datagram (up to 64) with one recvmmsg and sends all of them to
// all clients with sendmmsg, datagram by datagram in arrival order, so
// each client still gets every datagram in order; a failed message is
// skipped and the rest go on.
enum class Mode { bare, batched, drain };

[[noreturn]] void drainLoop(int in, int out, const std::vector<sockaddr_in> &to) {
  constexpr size_t kRead = 64;
  constexpr size_t kSendBatch = 1024;
  static char buffers[kRead][1500];
  std::vector<mmsghdr> rx(kRead);
  std::vector<iovec> rxIov(kRead);
  std::vector<iovec> txIov(kRead);
  std::vector<mmsghdr> tx(kRead * to.size());
  fcntl(in, F_SETFL, O_NONBLOCK);
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(in, &set);
    timeval wait{1, 0};
    if (select(in + 1, &set, nullptr, nullptr, &wait) <= 0) continue;
    (void)time(nullptr);  // the hub's timer check after each wake-up
    for (size_t k = 0; k < kRead; ++k) {
      rxIov[k] = {buffers[k], sizeof buffers[k] - 1};
      std::memset(&rx[k], 0, sizeof rx[k]);
      rx[k].msg_hdr.msg_iov = &rxIov[k];
      rx[k].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(in, rx.data(), kRead, MSG_DONTWAIT, nullptr);
    if (got <= 0) continue;
    size_t count = 0;
    for (size_t k = 0; k < static_cast<size_t>(got); ++k) {
      txIov[k] = {buffers[k], rx[k].msg_len};
      for (const sockaddr_in &t : to) {
        mmsghdr &m = tx[count++];
        std::memset(&m, 0, sizeof m);
        m.msg_hdr.msg_name = const_cast<sockaddr_in *>(&t);
        m.msg_hdr.msg_namelen = sizeof t;
        m.msg_hdr.msg_iov = &txIov[k];
        m.msg_hdr.msg_iovlen = 1;
      }
    }
    for (size_t done = 0; done < count;) {
      const auto chunk = static_cast<unsigned>(std::min(kSendBatch, count - done));
      const int sent = sendmmsg(out, tx.data() + done, chunk, 0);
      done += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
  }
}

[[noreturn]] void relayLoop(int port, int clients, Mode mode) {
  const int in = udp();
  sockaddr_in a = address("0.0.0.0", port);
  if (bind(in, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::perror("bind relay");
    _exit(1);
  }
  const int out = udp();
  std::vector<sockaddr_in> to;
  for (int i = 0; i < clients; ++i) to.push_back(address("127.0.0.1", kFirstPort + i));
  if (mode == Mode::drain) drainLoop(in, out, to);
  std::vector<mmsghdr> msgs(static_cast<size_t>(clients));
  static char buffer[1500];
  iovec iov{buffer, 0};
  for (int i = 0; i < clients; ++i) {
    std::memset(&msgs[static_cast<size_t>(i)], 0, sizeof(mmsghdr));
    msgs[static_cast<size_t>(i)].msg_hdr.msg_name = &to[static_cast<size_t>(i)];
    msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov;
    msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    sockaddr_in from;
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(in, buffer, sizeof buffer - 1, 0,
                               reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (n <= 0) continue;
    if (mode == Mode::batched) {
      iov.iov_len = static_cast<size_t>(n);
      for (unsigned done = 0; done < static_cast<unsigned>(clients);) {
        const int sent = sendmmsg(out, msgs.data() + done,
                                  static_cast<unsigned>(clients) - done, 0);
        done += sent > 0 ? static_cast<unsigned>(sent) : 1;
      }
    } else {
      for (const sockaddr_in &t : to)
        sendto(out, buffer, static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr *>(&t), sizeof t);
    }
  }
}

pid_t startHub(const std::string &program, const std::string &log) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(program.c_str(), program.c_str(), "-i", "va", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

pid_t startLoop(int port, int clients, Mode mode) {
  const pid_t pid = fork();
  if (pid == 0) relayLoop(port, clients, mode);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    sleepMs(10);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// CPU time of a process in nanoseconds (time on a CPU, from schedstat).
uint64_t cpuNs(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", pid);
  std::FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(fp, "%llu", &ns) != 1) ns = 0;
  std::fclose(fp);
  return ns;
}

// ---------------------------------------------------------------------------
// Load generator

class Generator {
 public:
  Generator(pid_t remote, const Payload &payload) : payload_(payload) {
    // Made in the remote host's namespace; a socket stays in the
    // namespace it was made in.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/ns/net", remote);
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = open(path, O_RDONLY | O_CLOEXEC);
    if (own < 0 || other < 0 || setns(other, CLONE_NEWNET) != 0) {
      std::perror("enter remote namespace");
      std::exit(1);
    }
    fd_ = udp();
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    const int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (setns(own, CLONE_NEWNET) != 0) {
      std::perror("leave remote namespace");
      std::exit(1);
    }
    close(own);
    close(other);
  }
  ~Generator() { close(fd_); }

  // Sends count datagrams to port at rate per second, paced one by one
  // against a fixed schedule. Returns the rate achieved.
  double send(int port, uint32_t trial, uint64_t count, double rate) {
    const sockaddr_in to = address(kBroadcast, port);
    std::string text = payload_.text;
    putNumber(text.data() + payload_.trialAt, 8, trial);
    const uint64_t start = nowNs();
    const double gap = 1e9 / rate;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t due = start + static_cast<uint64_t>(gap * static_cast<double>(i));
      uint64_t now;
      while ((now = nowNs()) < due) {
        if (due - now > 200000) sleepMs(0);
      }
      putNumber(text.data() + payload_.seqAt, 10, i);
      putNumber(text.data() + payload_.sentAt, 20, nowNs());
      for (int tries = 0; tries < 1000; ++tries) {
        if (sendto(fd_, text.data(), text.size(), 0,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0)
          break;
        if (errno != ENOBUFS && errno != EAGAIN) break;
      }
    }
    const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
    return count > 1 && elapsed > 0 ? static_cast<double>(count - 1) / elapsed : rate;
  }

 private:
  Payload payload_;
  int fd_ = -1;
};

// Waits until the receivers stop getting datagrams (bounded, 1 s).
void settle(const Receivers &r) {
  uint64_t last = r.total();
  for (int i = 0; i < 40; ++i) {
    sleepMs(25);
    const uint64_t now = r.total();
    if (now == last && i >= 2) return;
    last = now;
  }
}

// Heartbeats of every receiver port to the hub, from an unbound
// broadcasting socket, as a local application sends them.
void announce(int clients) {
  const int fd = udp();
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  const sockaddr_in to = address(kBroadcast, kHubPort);
  for (int i = 0; i < clients; ++i) {
    char text[256];
    const int n = std::snprintf(
        text, sizeof text,
        "xap-hbeat\n{\nv=12\nhop=1\nuid=FF.0000%04d:0000\nclass=xap-hbeat.alive\n"
        "source=bench.recv.r%d\ninterval=60\nport=%d\n}\n",
        i, i, kFirstPort + i);
    sendto(fd, text, static_cast<size_t>(n), 0,
           reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (i % 20 == 19) sleepMs(2);
  }
  close(fd);
}

// ---------------------------------------------------------------------------
// Trials

struct Relay {
  const char *name;
  int port;
  pid_t pid;
};

struct Bench {
  Receivers &rx;
  Generator &gen;
  int clients;
  uint32_t trial = 1;
  uint64_t lastAnnounce = 0;
  uint64_t relayDrops = 0, receiverDrops = 0, disorder = 0, shortfalls = 0;

  // The hub forgets a client after two heartbeat intervals (120 s):
  // announce again every 30 s, between trials.
  void keepRegistered(bool force) {
    if (!force && nowNs() - lastAnnounce < 30ull * 1000000000ull) return;
    announce(clients);
    settle(rx);
    lastAnnounce = nowNs();
  }

  struct Result {
    double loss;
    double achieved;
  };
  Result trialLoss(const Relay &relay, double rate) {
    keepRegistered(false);
    const auto count = std::max<uint64_t>(kMinTrialCount,
                                          static_cast<uint64_t>(rate * kTrialSeconds));
    const Drops before = readDrops(relay.port, kFirstPort, clients);
    rx.startTrial(++trial, false);
    const double achieved = gen.send(relay.port, trial, count, rate);
    settle(rx);
    const Drops after = readDrops(relay.port, kFirstPort, clients);
    relayDrops += after.relay - before.relay;
    receiverDrops += after.receivers - before.receivers;
    disorder += rx.disorder();
    if (achieved < 0.97 * rate) ++shortfalls;
    const double loss =
        1.0 - static_cast<double>(rx.minCount()) / static_cast<double>(count);
    if (kVerbose)
      std::fprintf(stderr, "  %-8s rate %9.0f (sent at %9.0f) loss %.5f relay drops %llu rx drops %llu\n",
                   relay.name, rate, achieved, loss,
                   static_cast<unsigned long long>(after.relay - before.relay),
                   static_cast<unsigned long long>(after.receivers - before.receivers));
    return {loss, achieved};
  }

  bool ready(const Relay &relay) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (relay.port == kHubPort) keepRegistered(true);
      rx.startTrial(++trial, false);
      gen.send(relay.port, trial, 3, 1000);
      settle(rx);
      if (rx.minCount() >= 1) return true;
      sleepMs(50);
    }
    return false;
  }
};

struct Search {
  double lo = 0;                  // highest rate that passed
  double hi = 0;                  // lowest rate that failed (0: none yet)
  double next = kStartRate;
  bool done = false;

  void record(double rate, bool passed) {
    if (passed) lo = std::max(lo, rate);
    else hi = hi == 0 ? rate : std::min(hi, rate);
    if (hi == 0) {
      next = lo * 2;
      if (next > kHighestRate) done = true;
    } else if (lo == 0) {
      next = hi / 2;
      if (next < kLowestRate) done = true;
    } else {
      next = std::sqrt(lo * hi);
      if (hi / lo < kPrecision) done = true;
    }
  }
};

struct Figures {
  double lossFreeRate = 0, upper = 0;
  double p50us = 0, p99us = 0;
  double cpuMsPer100k = 0;
};

void printRow(size_t size, int n, const Relay &r, const Figures &f, const Figures &bare) {
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  char rate[32];
  if (f.lossFreeRate > 0) std::snprintf(rate, sizeof rate, "%.0f", f.lossFreeRate);
  else std::snprintf(rate, sizeof rate, "<%.0f", kLowestRate);
  std::printf("%-5zu %-4d %-8s %11s %11.0f %8.1f %9.1f %10.1f %7.2f %7.2f %7.2f %7.2f\n",
              size, n, r.name, rate, f.upper, f.p50us, f.p99us, f.cpuMsPer100k,
              ratio(f.lossFreeRate, bare.lossFreeRate), ratio(f.p50us, bare.p50us),
              ratio(f.p99us, bare.p99us), ratio(f.cpuMsPer100k, bare.cpuMsPer100k));
}

// Half the lowest loss-free rate of the relays: a rate every one sustains.
double halfLowestRate(const std::vector<Figures> &figures) {
  double lowest = kHighestRate;
  for (const Figures &f : figures) lowest = std::min(lowest, f.lossFreeRate);
  return std::max(kLowestRate / 2, lowest / 2);
}
double cpuRateOf(const std::vector<Figures> &figures) { return halfLowestRate(figures); }
double latencyRateOf(const std::vector<Figures> &figures) {
  return std::min(1000.0, halfLowestRate(figures));
}

void runCount(const std::string &hubProgram, const std::string &log, size_t size,
              const Payload &payload, Generator &gen, int n) {
  Receivers receivers(n, payload);
  Bench bench{receivers, gen, n};
  std::vector<Relay> relays = {
      {"bare", kBarePort, startLoop(kBarePort, n, Mode::bare)},
      {"batched", kBatchedPort, startLoop(kBatchedPort, n, Mode::batched)},
      {"hub", kHubPort, startHub(hubProgram, log)},
  };
  if (kDrain) relays.push_back({"drain", kDrainPort, startLoop(kDrainPort, n, Mode::drain)});
  sleepMs(300);
  const size_t count = relays.size();
  bool ok = true;
  for (const Relay &r : relays) {
    if (!bench.ready(r)) {
      std::fprintf(stderr, "%s: receivers not reached (hub log: %s)\n", r.name, log.c_str());
      ok = false;
    }
  }
  std::vector<Figures> figures(count);
  if (ok) {
    // Loss-free rate: for each relay, doubling from 1,000/s until a
    // point fails, then bisection between the last pass and the first
    // fail. A point is kRounds rounds, each one trial of every relay
    // still searching, in an order that turns each round; it passes
    // when the median loss is under 0.1%.
    std::vector<Search> search(count);
    for (Search &one : search) one.done = kCpuRate > 0;
    for (Figures &f : figures) f.lossFreeRate = 2.0 * kCpuRate;
    for (int step = 0; step < kMaxSteps && kCpuRate <= 0; ++step) {
      std::vector<size_t> active;
      for (size_t i = 0; i < count; ++i)
        if (!search[i].done) active.push_back(i);
      if (active.empty()) break;
      std::vector<std::vector<double>> losses(count);
      for (int round = 0; round < kRounds; ++round) {
        for (size_t k = 0; k < active.size(); ++k) {
          const size_t i = active[(k + static_cast<size_t>(round)) % active.size()];
          losses[i].push_back(bench.trialLoss(relays[i], search[i].next).loss);
        }
      }
      for (size_t i : active) search[i].record(search[i].next, median(losses[i]) < kLossLimit);
    }
    for (size_t i = 0; i < count && kCpuRate <= 0; ++i) {
      figures[i].lossFreeRate = search[i].lo;
      figures[i].upper = search[i].hi;
    }

    // Latency at a rate every relay sustains: 1,000 datagrams per second,
    // or half the lowest loss-free rate when that is less (100 clients),
    // one second per trial, rounds interleaved; the median of the trials'
    // p50 and p99.
    const double latencyRate = latencyRateOf(figures);
    std::vector<std::vector<double>> p50(count), p99(count);
    for (int round = 0; round < kRounds && kCpuRate <= 0; ++round) {
      for (size_t k = 0; k < count; ++k) {
        const size_t i = (k + static_cast<size_t>(round)) % count;
        bench.keepRegistered(false);
        receivers.startTrial(++bench.trial, true);
        gen.send(relays[i].port, bench.trial, static_cast<uint64_t>(latencyRate),
                 latencyRate);
        settle(receivers);
        std::vector<uint64_t> lat = receivers.latencies();
        std::sort(lat.begin(), lat.end());
        if (lat.empty()) continue;
        p50[i].push_back(static_cast<double>(lat[lat.size() / 2]) / 1e3);
        p99[i].push_back(static_cast<double>(lat[lat.size() * 99 / 100]) / 1e3);
      }
    }
    // CPU time per 100,000 datagrams: every relay at the same rate, half
    // the lowest loss-free rate of the three, so that none loses.
    const double rate = cpuRateOf(figures);
    const auto cpuCount = static_cast<uint64_t>(std::clamp(rate * 1.0, 2000.0, 50000.0));
    std::vector<std::vector<double>> cpu(count);
    for (int round = 0; round < kRounds; ++round) {
      for (size_t k = 0; k < count; ++k) {
        const size_t i = (k + static_cast<size_t>(round)) % count;
        bench.keepRegistered(false);
        receivers.startTrial(++bench.trial, false);
        const uint64_t before = cpuNs(relays[i].pid);
        gen.send(relays[i].port, bench.trial, cpuCount, rate);
        settle(receivers);
        cpu[i].push_back(static_cast<double>(cpuNs(relays[i].pid) - before) / 1e6 *
                         (100000.0 / static_cast<double>(cpuCount)));
      }
    }
    for (size_t i = 0; i < count; ++i) {
      figures[i].p50us = median(p50[i]);
      figures[i].p99us = median(p99[i]);
      figures[i].cpuMsPer100k = median(cpu[i]);
    }
  }
  for (Relay &r : relays) stop(r.pid);
  for (size_t i = 0; i < count; ++i) printRow(size, n, relays[i], figures[i], figures[0]);
  std::printf("      latency at %.0f/s, CPU at %.0f/s\n", latencyRateOf(figures),
              cpuRateOf(figures));
  std::printf("      checks: relay-socket drops %llu, receiver-socket drops %llu, "
              "out of order %llu, trials sent below 97%% of the rate %llu "
              "(%d receiver threads, %d-byte receive buffers)\n",
              static_cast<unsigned long long>(bench.relayDrops),
              static_cast<unsigned long long>(bench.receiverDrops),
              static_cast<unsigned long long>(bench.disorder),
              static_cast<unsigned long long>(bench.shortfalls), receivers.threads(),
              receivers.bufferBytes());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: relay_bench HUB_PROGRAM REMOTE_PID [COUNTS...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string hub = argv[1];
  const pid_t remote = static_cast<pid_t>(std::atoi(argv[2]));
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 10, 100};
  for (int n : counts) {
    if (n < 1 || n > 200) {
      std::fprintf(stderr, "client counts from 1 to 200\n");
      return 2;
    }
  }
  const char *tmp = std::getenv("TMPDIR");
  const std::string log = std::string(tmp != nullptr ? tmp : "/tmp") + "/relay-bench-hub.log";
  std::vector<size_t> sizes = {250, 1400};
  if (const char *s = std::getenv("RELAY_SIZES"); s != nullptr && *s != '\0')
    sizes = {static_cast<size_t>(std::atoi(s))};

  std::printf("%d rounds per point, median kept; loss-free: median loss < 0.1%%, "
              "bisection to %.0f%%\n", kRounds, (kPrecision - 1) * 100);
  std::printf("%-5s %-4s %-8s %11s %11s %8s %9s %10s %7s %7s %7s %7s\n", "size", "N",
              "relay", "lossfree/s", "fails at/s", "p50 us", "p99 us", "cpu ms/100k",
              "rate x", "p50 x", "p99 x", "cpu x");
  for (size_t size : sizes) {
    const Payload payload = makePayload(size);
    Generator gen(remote, payload);
    for (int n : counts) runCount(hub, log, size, payload, gen, n);
  }
  return 0;
}
