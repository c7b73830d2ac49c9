// Test support: a private two-host network, and programs run in it.
//
// PrivateNetwork gives the test process a network of its own (a network
// namespace, inside a user namespace when not root): loopback, and a veth
// pair whose end "va" (10.9.0.1/24) is host A and whose other end "vb"
// (10.9.0.2/24) lies in a second namespace that stands for a remote host.
// Further remote hosts, each on a veth pair of its own, can be added.
// Nothing sent in it leaves the machine.
#pragma once

#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace xaptest {

class Process;

inline constexpr const char *kHostA = "10.9.0.1";
inline constexpr const char *kRemote = "10.9.0.2";
inline constexpr const char *kBroadcast = "10.9.0.255";
inline constexpr const char *kInterface = "va";

class PrivateNetwork {
 public:
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork &) = delete;
  PrivateNetwork &operator=(const PrivateNetwork &) = delete;

  bool ok() const { return ok_; }
  const std::string &why() const { return why_; }

  // Adds a further remote host on a veth pair of its own: hostInterface
  // with hostCidr (say "vc", "10.10.0.1/24") on host A, its peer with
  // remoteCidr in a namespace of its own. Returns the host's number for
  // remoteSocket and remoteShell (the first remote host is 0), or -1.
  int addRemoteHost(const std::string &hostInterface,
                    const std::string &hostCidr,
                    const std::string &remoteCidr);

  // Adds a further host with loopback alone (still down), for the caller
  // to wire up with remoteShell: its number, or -1.
  int addBareHost();

  // A UDP socket made in a remote host's namespace; it stays there.
  int remoteSocket(int host = 0) const;
  // Runs a shell command in a remote host's namespace.
  int remoteShell(const std::string &command, int host = 0) const;
  // Sends an ICMP "port unreachable" from a remote host (host -1: from
  // host A itself) to `to`, through a raw socket, as the host that a UDP
  // datagram from quotedFrom:fromPort to quotedTo:toPort failed to reach
  // would send it; forged, when no such datagram came from that host.
  bool sendPortUnreachable(int host, const char *to, const char *quotedFrom,
                           int fromPort, const char *quotedTo,
                           int toPort) const;
  pid_t remotePid(int host = 0) const;
  // Starts a program in a remote host's namespace; null when the host is
  // unknown.
  std::unique_ptr<Process> startRemote(int host,
                                       const std::vector<std::string> &argv) const;

 private:
  struct Remote {
    pid_t pid = -1;
    int ns = -1;
  };
  // Forks the process that keeps a new namespace alive; -1 on failure.
  int spawnRemote();
  bool enterRemote(int host) const;
  void leaveRemote() const;

  bool ok_ = false;
  std::string why_;
  int ownNs_ = -1;
  std::vector<Remote> remotes_;
};

// A program started with its stdout and stderr on a pipe, killed by its
// pid when the object goes. Its output is printed when the test failed.
class Process {
 public:
  explicit Process(const std::vector<std::string> &argv);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until text appears or timeoutMs passes.
  bool waitFor(const std::string &text, int timeoutMs = 5000);
  // Reads whatever output is there within timeoutMs.
  void drain(int timeoutMs = 100);
  const std::string &output() const { return output_; }
  // Sends sig; with wait, waits (bounded) for the end and returns the
  // exit status, or -1 when it ended by a signal or did not end.
  int signal(int sig, bool wait = true);
  // Waits at most timeoutMs for the end; the exit status or -1.
  int wait(int timeoutMs = 5000);
  // Count of occurrences of text in the output so far.
  size_t count(const std::string &text) const;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string output_;
};

// UDP helpers on real sockets.
int udpSocket(bool broadcast = false);
bool bindTo(int fd, const char *address, int port);
bool sendTo(int fd, const std::string &data, const char *address, int port);
// One datagram within timeoutMs, or false; with sender, who sent it.
bool receive(int fd, std::string *data, int timeoutMs = 3000,
             sockaddr_in *sender = nullptr);
// The next datagram at fd that holds text, skipping others (at most 100
// of them) within timeoutMs in all, or false.
bool receiveHolding(int fd, const std::string &text, std::string *got,
                    int timeoutMs = 5000);
// Registers the test client bound to 127.0.0.1:port with the hub: sends
// its heartbeat (of interval seconds) by tx until the hub relays one back
// to client, at most 10 times 500 ms. Then makes client non-blocking.
bool registerClient(int tx, int client, int port, int interval);
// Reads every datagram waiting at the non-blocking fd; returns how many
// start with prefix.
int takeWaiting(int fd, const std::string &prefix);
// One of the kernel's counters of the calling thread's network, from
// /proc/net/snmp: netCounter("Udp", "OutDatagrams") counts the datagrams
// sent, netCounter("Icmp", "InDestUnreachs") the unreachable reports
// received. -1 when it cannot be read.
long netCounter(const std::string &protocol, const std::string &name);
// Waits (bounded: 5 s) until that counter reaches at least value; the
// counter then.
long waitNetCounter(const std::string &protocol, const std::string &name, long value);

// The path of a built program, given by the build.
std::string builtProgram(const char *name);

}  // namespace xaptest

// Skips a test that needs the private network when it cannot be made,
// and fails it instead under CI=true.
#define XAPTEST_NEED_NETWORK(net)                                        \
  do {                                                                   \
    if (!(net).ok()) {                                                   \
      const char *ci = std::getenv("CI");                                \
      if (ci != nullptr && std::string(ci) == "true")                    \
        FAIL() << "private network not available: " << (net).why();     \
      GTEST_SKIP() << "private network not available: " << (net).why(); \
    }                                                                    \
  } while (0)
