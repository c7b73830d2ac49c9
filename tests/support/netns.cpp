#include "support/netns.h"

#include "support/child.h"
#include "support/messages.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace xaptest {

namespace {

// The text goes out in a single write and a short count is a failure: the kernel accepts a uid_map
// or gid_map once, as one write.
bool writeFile(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) ==
                  static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The first private network of the process needs a user namespace when
// not root; later ones only a new network namespace.
bool enterNewNetwork(std::string *why) {
  static bool inUserNamespace = false;
  if (geteuid() != 0 && !inUserNamespace) {
    // Both ids are read before unshare, because inside the new user namespace they show as the
    // overflow id until a map is written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = std::string("unshare(user, net): ") + std::strerror(errno);
      return false;
    }
    // The kernel refuses a gid_map from an unprivileged process until setgroups is denied, so this
    // write comes first. Each map is a single entry: for user 1000 it reads "0 1000 1", which
    // makes that user root inside the namespace.
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      *why = "cannot map the user into the new user namespace";
      return false;
    }
    inUserNamespace = true;
    return true;
  }
  if (unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare(net): ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Runs the command in the network namespace the caller is in at that moment. The parentheses make
// the redirection cover a whole chain joined by &&. The result is the exit status, or -1 when the
// shell did not exit normally.
int shell(const std::string &command) {
  const std::string quiet = "(" + command + ") >/dev/null 2>&1";
  const int status = std::system(quiet.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
  if (!enterNewNetwork(&why_)) return;
  ownNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (shell("ip link set lo up") != 0) {
    why_ = "ip commands failed (is iproute2 installed?)";
    return;
  }
  // The first remote host must get index 0; any failure returns -1 and leaves the reason in why_.
  ok_ = addRemoteHost("va", "10.9.0.1/24", "10.9.0.2/24") == 0;
}

// Returns the new host's index in remotes_, or -1. The byte on the pipe tells the parent that the
// child has finished its unshare; opening /proc/<pid>/ns/net earlier could yield the namespace the
// parent itself is in.
int PrivateNetwork::spawnRemote() {
  int ready[2];
  if (pipe(ready) != 0) {
    why_ = "pipe";
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The remote host: a namespace of its own, kept alive by this child.
    close(ready[0]);
    const char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (int i = 0; i < 600; ++i) sleep(1);  // bounded: ten minutes
    _exit(0);
  }
  // With this end closed, a child that dies before writing gives read an end of file instead of
  // blocking it.
  close(ready[1]);
  char ok = 'n';
  const bool got = pid > 0 && read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  Remote remote;
  remote.pid = pid;
  if (got && ok == 'y')
    remote.ns = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(),
                     O_RDONLY | O_CLOEXEC);
  // Stored even when the namespace could not be opened, so that the destructor still kills and
  // reaps the child. A failed host therefore uses up an index too.
  remotes_.push_back(remote);
  if (remote.ns < 0) {
    why_ = "cannot make the remote host's namespace";
    return -1;
  }
  return static_cast<int>(remotes_.size()) - 1;
}

int PrivateNetwork::addRemoteHost(const std::string &hostInterface,
                                  const std::string &hostCidr,
                                  const std::string &remoteCidr) {
  if (ownNs_ < 0) return -1;
  const int host = spawnRemote();
  if (host < 0) return -1;
  // The first remote host's end is vb; a further one's is named after its
  // host end.
  const std::string peer = host == 0 ? "vb" : hostInterface + "-peer";
  const std::string pid = std::to_string(remotes_[host].pid);
  if (shell("ip link add " + hostInterface + " type veth peer name " + peer) != 0 ||
      shell("ip addr add " + hostCidr + " dev " + hostInterface +
            " && ip link set " + hostInterface + " up") != 0 ||
      shell("ip link set " + peer + " netns " + pid) != 0) {
    // The pair is created in the own namespace and the peer then moved by the child's pid. The
    // peer gets its address only after the move, since changing namespace drops the addresses of
    // an interface.
    why_ = "ip commands failed (is iproute2 installed?)";
    return -1;
  }
  if (remoteShell("ip link set lo up && ip addr add " + remoteCidr + " dev " +
                      peer + " && ip link set " + peer + " up",
                  host) != 0) {
    why_ = "cannot configure the remote host";
    return -1;
  }
  return host;
}

// A host without any link or address: its namespace can be entered by index, but nothing connects
// it to the others.
int PrivateNetwork::addBareHost() {
  return ownNs_ < 0 ? -1 : spawnRemote();
}

PrivateNetwork::~PrivateNetwork() {
  for (const Remote &remote : remotes_) {
    if (remote.pid > 0) {
      kill(remote.pid, SIGKILL);
      waitpid(remote.pid, nullptr, 0);
    }
    if (remote.ns >= 0) close(remote.ns);
  }
  if (ownNs_ >= 0) close(ownNs_);
}

// Checks the index and the descriptor before switching the calling thread. After a true result the
// caller must call leaveRemote, or all later sockets and children would belong to the remote host.
bool PrivateNetwork::enterRemote(int host) const {
  return host >= 0 && host < static_cast<int>(remotes_.size()) &&
         remotes_[host].ns >= 0 && setns(remotes_[host].ns, CLONE_NEWNET) == 0;
}

void PrivateNetwork::leaveRemote() const { setns(ownNs_, CLONE_NEWNET); }

pid_t PrivateNetwork::remotePid(int host) const {
  return host >= 0 && host < static_cast<int>(remotes_.size())
             ? remotes_[host].pid
             : -1;
}

int PrivateNetwork::remoteSocket(int host) const {
  if (!enterRemote(host)) return -1;
  // A socket stays in the namespace it was created in, so the caller can use it from the own
  // namespace as if sitting on the remote host.
  const int fd = udpSocket(true);
  leaveRemote();
  return fd;
}

std::unique_ptr<Process> PrivateNetwork::startRemote(
    int host, const std::vector<std::string> &argv) const {
  if (!enterRemote(host)) return nullptr;
  // The constructor forks at once and the child inherits the current namespace, so the program
  // stays on the remote host after the parent leaves.
  auto process = std::make_unique<Process>(argv);
  leaveRemote();
  return process;
}

int PrivateNetwork::remoteShell(const std::string &command, int host) const {
  if (!enterRemote(host)) return -1;
  const int status = shell(command);
  leaveRemote();
  return status;
}

namespace {

// The Internet checksum of RFC 1071 over size bytes.
uint16_t checksum(const void *data, size_t size) {
  // Adds big-endian 16-bit words, an odd last byte counting as the high half. Carries are folded
  // back in: 0xffff + 0x0002 = 0x10001 becomes 0x0002, and its complement 0xfffd is the result.
  // The checksum field itself must still be zero when this runs.
  const auto *bytes = static_cast<const unsigned char *>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2)
    sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (size % 2 != 0) sum += static_cast<uint32_t>(bytes[size - 1] << 8);
  while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<uint16_t>(~sum));
}

}  // namespace

bool PrivateNetwork::sendPortUnreachable(int host, const char *to,
                                         const char *quotedFrom, int fromPort,
                                         const char *quotedTo,
                                         int toPort) const {
  // A negative host means the own namespace. As with the UDP sockets, the raw socket keeps the
  // namespace it was opened in, so the report can be sent after leaving.
  if (host >= 0 && !enterRemote(host)) return false;
  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (host >= 0) leaveRemote();
  if (fd < 0) return false;
  // The ICMP header, then the quoted datagram's IP header and the first
  // 8 bytes of what followed it: its UDP header.
  struct {
    icmphdr icmp;
    iphdr ip;
    udphdr udp;
  } __attribute__((packed)) report{};
  report.ip.version = 4;
  report.ip.ihl = 5;
  // The quoted lengths describe a datagram with 32 bytes of payload that is not included: 20 + 8 +
  // 32 = 60 here, 8 + 32 = 40 in the UDP header.
  report.ip.tot_len = htons(sizeof report.ip + sizeof report.udp + 32);
  report.ip.ttl = 64;
  report.ip.protocol = IPPROTO_UDP;
  report.ip.saddr = inet_addr(quotedFrom);
  report.ip.daddr = inet_addr(quotedTo);
  report.ip.check = checksum(&report.ip, sizeof report.ip);
  report.udp.source = htons(static_cast<uint16_t>(fromPort));
  report.udp.dest = htons(static_cast<uint16_t>(toPort));
  report.udp.len = htons(sizeof report.udp + 32);
  report.icmp.type = ICMP_DEST_UNREACH;
  report.icmp.code = ICMP_PORT_UNREACH;
  // Covers the ICMP header and everything quoted, so it has to come after all other fields are
  // set.
  report.icmp.checksum = checksum(&report, sizeof report);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = inet_addr(to);
  const bool sent =
      sendto(fd, &report, sizeof report, 0,
             reinterpret_cast<sockaddr *>(&destination),
             sizeof destination) == static_cast<ssize_t>(sizeof report);
  close(fd);
  return sent;
}

// ---------------------------------------------------------------------------

Process::Process(const std::vector<std::string> &argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of programs started later, which would otherwise hold
  // the pipe open past this one's end. The copies made by dup2 do not carry the flag and survive
  // the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execProgram(argv);
  }
  close(fds[1]);
  fd_ = fds[0];
}

Process::~Process() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Picks up what the program wrote before it ended, so that the dump for a failed test is
  // complete.
  drain(0);
  if (fd_ >= 0) close(fd_);
  if (::testing::Test::HasFailure())
    std::fprintf(stderr, "--- output of pid %d ---\n%s--- end ---\n",
                 static_cast<int>(pid_), output_.c_str());
}

// Searches all output collected so far, so text that arrived before the call matches at once. A
// poll that times out or is interrupted goes round the loop, where the deadline decides.
bool Process::waitFor(const std::string &text, int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return output_.find(text) != std::string::npos;
    }
    output_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// The timeout applies to each poll, not to the whole call: reading goes on until the pipe is quiet
// that long or closes. With 0 it takes just what is already there.
void Process::drain(int timeoutMs) {
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    output_.append(buffer, static_cast<size_t>(n));
  }
}

// For a process that has already ended no signal is sent and the stored status is returned.
// Without wait the result is -1, as the outcome is not yet known.
int Process::signal(int sig, bool wait) {
  if (pid_ <= 0 || ended_) return status_;
  kill(pid_, sig);
  return wait ? this->wait() : -1;
}

int Process::wait(int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls with WNOHANG and empties the pipe in between; a program blocked on a full pipe could
  // never exit. A result of -1 means death by a signal or a missed deadline.
  while (!ended_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The pipe may be closed already while the process is still ending.
    if (fd_ >= 0)
      drain(10);
    else
      usleep(10000);
  }
  drain(0);
  return ended_ ? status_ : -1;
}

size_t Process::count(const std::string &text) const {
  size_t n = 0;
  for (size_t at = output_.find(text); at != std::string::npos;
       at = output_.find(text, at + text.size()))
    ++n;
  return n;
}

// ---------------------------------------------------------------------------

int udpSocket(bool broadcast) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && broadcast) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  return fd;
}

bool bindTo(int fd, const char *address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = inet_addr(address);
  return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

bool sendTo(int fd, const std::string &data, const char *address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = inet_addr(address);
  return sendto(fd, data.data(), data.size(), 0,
                reinterpret_cast<sockaddr *>(&a),
                sizeof a) == static_cast<ssize_t>(data.size());
}

bool receive(int fd, std::string *data, int timeoutMs, sockaddr_in *sender) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char buffer[65536];
  // sender may be null: sizeof does not evaluate its operand, and recvfrom then gets a null length
  // as well.
  socklen_t length = sizeof *sender;
  const ssize_t n =
      recvfrom(fd, buffer, sizeof buffer, 0,
               reinterpret_cast<sockaddr *>(sender), sender ? &length : nullptr);
  if (n < 0) return false;
  data->assign(buffer, static_cast<size_t>(n));
  return true;
}

bool receiveHolding(int fd, const std::string &text, std::string *got,
                    int timeoutMs) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int i = 0; i < 100; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || !receive(fd, got, static_cast<int>(left))) return false;
    if (got->find(text) != std::string::npos) return true;
  }
  return false;
}

// Sends a heartbeat up to ten times and waits 500 ms after each, about 5 s in all. Any datagram
// reaching the client counts as the answer.
bool registerClient(int tx, int client, int port, int interval) {
  std::string got;
  bool registered = false;
  for (int i = 0; i < 10 && !registered; ++i) {
    if (!sendTo(tx, clientHeartbeat(port, interval), kBroadcast, 3639)) return false;
    registered = receive(client, &got, 500);
  }
  // takeWaiting relies on this: its loop ends when recv finds nothing waiting, and a blocking
  // socket would hang there.
  if (registered) fcntl(client, F_SETFL, O_NONBLOCK);
  return registered;
}

int takeWaiting(int fd, const std::string &prefix) {
  int n = 0;
  char buffer[2048];
  ssize_t length;
  while ((length = recv(fd, buffer, sizeof buffer, 0)) > 0)
    if (std::string(buffer, static_cast<size_t>(length)).rfind(prefix, 0) == 0) ++n;
  return n;
}

long netCounter(const std::string &protocol, const std::string &name) {
  // Lines in pairs: "Udp: InDatagrams NoPorts ..." and "Udp: 12 0 ...".
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values;
  while (std::getline(snmp, names) && std::getline(snmp, values)) {
    if (names.rfind(protocol + ": ", 0) != 0) continue;
    std::istringstream nameIn(names), valueIn(values);
    std::string n, v;
    while (nameIn >> n && valueIn >> v)
      if (n == name) return std::atol(v.c_str());
  }
  return -1;
}

long waitNetCounter(const std::string &protocol, const std::string &name, long value) {
  long now = netCounter(protocol, name);
  for (int i = 0; i < 250 && now < value; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = netCounter(protocol, name);
  }
  return now;
}

std::string builtProgram(const char *name) {
  // The environment variable takes precedence over the directory compiled in under the same name.
  const char *dir = std::getenv("XAP_BIN_DIR");
  return std::string(dir != nullptr ? dir : XAP_BIN_DIR) + "/" + name;
}

}  // namespace xaptest
