// Relay benchmark: the hub against a bare relay loop (blocking recvfrom,
// one sendto per client) and a batched loop (recvfrom, one sendmmsg to
// every client), in a private network made by bench/relay/run.sh.
//
//   relay_bench HUB_PROGRAM REMOTE_PID [COUNTS...]
//
// Runs in host A's namespace (interface "va", 10.9.0.1/24); the load
// generator's socket is made in the namespace of REMOTE_PID (the remote
// host, 10.9.0.2) and sends to 10.9.0.255:3639. N receivers on
// 127.0.0.1 count the datagrams, each carrying a trial number, a
// sequence number and its send time. Every loop is bounded in count and
// time; every process started here is ended by its pid.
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kBroadcast = "10.9.0.255";
constexpr int kXapPort = 3639;
constexpr int kFirstPort = 20000;

uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
         static_cast<uint64_t>(ts.tv_nsec);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

sockaddr_in address(const char *ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int udp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  return fd;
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
// Receivers: N sockets on loopback ports, served by a few threads.

class Receivers {
 public:
  Receivers(int count, const Payload &layout) : layout_(layout) {
    for (int i = 0; i < count; ++i) {
      const int fd = udp();
      const int size = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      sockaddr_in a = address("127.0.0.1", kFirstPort + i);
      if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("bind receiver");
        std::exit(1);
      }
      fcntl(fd, F_SETFL, O_NONBLOCK);
      fds_.push_back(fd);
    }
    counts_ = std::make_unique<std::atomic<uint64_t>[]>(fds_.size());
    lastSeq_ = std::make_unique<std::atomic<int64_t>[]>(fds_.size());
    disorder_ = 0;
    const int threads = std::min<int>(count, 8);
    latencies_.resize(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, t, threads] { serve(t, threads); });
  }
  ~Receivers() {
    stop_ = true;
    for (auto &t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }

  void startTrial(uint32_t trial, bool keepLatency) {
    trial_ = trial;
    keepLatency_ = keepLatency;
    for (size_t i = 0; i < fds_.size(); ++i) {
      counts_[i] = 0;
      lastSeq_[i] = -1;
    }
    for (auto &l : latencies_) l.clear();
  }
  // The smallest count over the receivers.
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
    // Read after the senders stopped and the receivers went quiet.
    std::vector<uint64_t> all;
    for (auto &l : latencies_) all.insert(all.end(), l.begin(), l.end());
    return all;
  }
  const std::vector<int> &fds() const { return fds_; }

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
    static thread_local char buffers[kBatch][1600];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    epoll_event events[64];
    while (!stop_) {
      const int n = epoll_wait(ep, events, 64, 50);
      for (int e = 0; e < n; ++e) {
        const size_t i = events[e].data.u64;
        for (;;) {
          for (int k = 0; k < kBatch; ++k) {
            iov[k] = {buffers[k], sizeof buffers[k]};
            std::memset(&msgs[k], 0, sizeof msgs[k]);
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
          }
          const int got = recvmmsg(fds_[i], msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          const uint64_t now = nowNs();
          for (int k = 0; k < got; ++k) {
            const char *b = buffers[k];
            if (msgs[k].msg_len < layout_.sentAt + 20) continue;
            if (getNumber(b + layout_.trialAt, 8) != trial_) continue;
            const auto seq = static_cast<int64_t>(getNumber(b + layout_.seqAt, 10));
            if (seq <= lastSeq_[i]) ++disorder_;
            lastSeq_[i] = seq;
            ++counts_[i];
            if (keepLatency_)
              latencies_[static_cast<size_t>(t)].push_back(
                  now - getNumber(b + layout_.sentAt, 20));
          }
        }
      }
    }
    close(ep);
  }

  Payload layout_;
  std::vector<int> fds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::unique_ptr<std::atomic<int64_t>[]> lastSeq_;
  std::atomic<uint64_t> disorder_;
  std::vector<std::vector<uint64_t>> latencies_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> trial_{0};
  std::atomic<bool> keepLatency_{false};
};

// ---------------------------------------------------------------------------
// The relays

// Bare loop: blocking recvfrom, then one sendto per client.
[[noreturn]] void bareLoop(int clients, bool batched) {
  const int in = udp();
  const int one = 1;
  // The hub's receive buffer is the default one; so is the loops'.
  setsockopt(in, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = address("0.0.0.0", kXapPort);
  if (bind(in, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::perror("bind relay");
    _exit(1);
  }
  const int out = udp();
  std::vector<sockaddr_in> to;
  for (int i = 0; i < clients; ++i) to.push_back(address("127.0.0.1", kFirstPort + i));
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
    if (batched) {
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

struct Relay {
  std::string name;
  pid_t pid = -1;
};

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

pid_t startLoop(int clients, bool batched) {
  const pid_t pid = fork();
  if (pid == 0) bareLoop(clients, batched);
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
    to_ = address(kBroadcast, kXapPort);
  }
  ~Generator() { close(fd_); }

  // Sends count datagrams at rate per second, paced one by one.
  void send(uint32_t trial, uint64_t count, double rate) {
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
      while (sendto(fd_, text.data(), text.size(), 0,
                    reinterpret_cast<const sockaddr *>(&to_), sizeof to_) < 0 &&
             (errno == ENOBUFS || errno == EAGAIN)) {
      }
    }
  }

 private:
  Payload payload_;
  int fd_ = -1;
  sockaddr_in to_;
};

// Waits until the receivers stop getting datagrams (bounded).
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
  const sockaddr_in to = address(kBroadcast, kXapPort);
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

struct Figures {
  double lossFreeRate = 0;
  double p50us = 0, p99us = 0;
  double cpuMsPer100k = 0;
  uint64_t disorder = 0;
};

uint32_t gTrial = 1;

// Share of datagrams that the worst receiver missed.
double trialLoss(Receivers &r, Generator &g, uint64_t count, double rate) {
  r.startTrial(++gTrial, false);
  g.send(gTrial, count, rate);
  settle(r);
  return 1.0 - static_cast<double>(r.minCount()) / static_cast<double>(count);
}

Figures measure(Receivers &r, Generator &g, pid_t relay) {
  Figures f;
  // Loss-free rate: rates rising by a quarter until a trial loses 0.1%
  // or more; each trial lasts about 0.25 s (at least 2,000 datagrams).
  for (double rate = 2000; rate <= 2.0e6; rate *= 1.25) {
    const auto count = static_cast<uint64_t>(std::max(2000.0, rate * 0.25));
    const double loss = trialLoss(r, g, count, rate);
    if (loss >= 0.001) {
      // One retry: a single noisy trial does not end the search.
      if (trialLoss(r, g, count, rate) >= 0.001) break;
    }
    f.lossFreeRate = rate;
  }
  // Latency at 1,000 datagrams per second for one second.
  r.startTrial(++gTrial, true);
  g.send(gTrial, 1000, 1000);
  settle(r);
  std::vector<uint64_t> lat = r.latencies();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    f.p50us = static_cast<double>(lat[lat.size() / 2]) / 1e3;
    f.p99us = static_cast<double>(lat[lat.size() * 99 / 100]) / 1e3;
  }
  // CPU time: 20,000 datagrams at half the loss-free rate, scaled.
  const uint64_t cpuCount = 20000;
  r.startTrial(++gTrial, false);
  const uint64_t before = cpuNs(relay);
  g.send(gTrial, cpuCount, std::max(1000.0, f.lossFreeRate / 2));
  settle(r);
  f.cpuMsPer100k = static_cast<double>(cpuNs(relay) - before) / 1e6 *
                   (100000.0 / static_cast<double>(cpuCount));
  f.disorder = r.disorder();
  return f;
}

// Waits until every receiver gets a probe through the relay.
bool ready(Receivers &r, Generator &g, bool hub, int clients) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (hub) announce(clients);
    r.startTrial(++gTrial, false);
    g.send(gTrial, 3, 1000);
    settle(r);
    if (r.minCount() >= 1) return true;
    sleepMs(50);
  }
  return false;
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
  const std::string log = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                          "/relay-bench-hub.log";

  std::printf("%-5s %-6s %-8s %12s %9s %9s %12s %7s %7s %7s\n", "size", "N",
              "relay", "lossfree/s", "p50 us", "p99 us", "cpu ms/100k",
              "rate x", "p99 x", "cpu x");
  for (size_t size : {250u, 1400u}) {
    const Payload payload = makePayload(size);
    Generator gen(remote, payload);
    for (int n : counts) {
      Receivers receivers(n, payload);
      Figures bare;
      for (const char *kind : {"bare", "batched", "hub"}) {
        const bool isHub = std::strcmp(kind, "hub") == 0;
        const pid_t pid = isHub ? startHub(hub, log)
                                : startLoop(n, std::strcmp(kind, "batched") == 0);
        sleepMs(isHub ? 300 : 100);
        Figures f;
        if (!ready(receivers, gen, isHub, n)) {
          std::fprintf(stderr, "%s: receivers not reached (see %s)\n", kind, log.c_str());
        } else {
          f = measure(receivers, gen, pid);
        }
        stop(pid);
        if (std::strcmp(kind, "bare") == 0) bare = f;
        std::printf("%-5zu %-6d %-8s %12.0f %9.1f %9.1f %12.1f %7.2f %7.2f %7.2f%s\n",
                    size, n, kind, f.lossFreeRate, f.p50us, f.p99us, f.cpuMsPer100k,
                    bare.lossFreeRate > 0 ? f.lossFreeRate / bare.lossFreeRate : 0,
                    bare.p99us > 0 ? f.p99us / bare.p99us : 0,
                    bare.cpuMsPer100k > 0 ? f.cpuMsPer100k / bare.cpuMsPer100k : 0,
                    f.disorder ? "  (out of order seen)" : "");
        std::fflush(stdout);
        sleepMs(100);
      }
    }
  }
  return 0;
}
