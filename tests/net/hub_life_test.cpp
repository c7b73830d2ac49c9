// The hub through the life of a home network: addresses that change, go
// away and come back, an address that arrives late, and restarts.
#include "support/messages.h"
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace xaptest;

namespace {

using Clock = std::chrono::steady_clock;

std::string event(int sequence) {
  return "xap-header\n{\nv=12\nhop=1\nuid=FF987600\nclass=xapbsc.event\n"
         "source=remote.device.lamp\n}\nxapbsc.event\n{\nseq=" +
         std::to_string(sequence) + "\n}\n";
}

int shell(const std::string &command) { return std::system(command.c_str()); }

std::string bootId() {
  std::string id;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> id;
  return id;
}

class HubLife : public ::testing::Test {
 protected:
  void SetUp() override {
    XAPTEST_NEED_NETWORK(net);
    tx = socket(true);
  }
  void TearDown() override {
    for (int fd : fds) close(fd);
  }

  int socket(bool broadcast = false) {
    const int fd = udpSocket(broadcast);
    fds.push_back(fd);
    return fd;
  }

  std::unique_ptr<Process> startHub(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{builtProgram("xap-hub"), "-i", kInterface,
                                  "-d", "6"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv);
  }

  // A local client on a loopback port, registered once the hub says so.
  int client(Process &hub, int port, int interval,
             const char *broadcast = kBroadcast) {
    const int fd = socket();
    EXPECT_TRUE(bindTo(fd, "127.0.0.1", port));
    EXPECT_TRUE(sendTo(tx, clientHeartbeat(port, interval), broadcast, 3639));
    EXPECT_TRUE(hub.waitFor("Connected port " + std::to_string(port)))
        << hub.output();
    std::string own;
    EXPECT_TRUE(receive(fd, &own));
    return fd;
  }

  // A remote datagram reaches the client (skipping heartbeats relayed
  // meanwhile).
  bool remoteReaches(int remote, int clientFd, const char *broadcast,
                     int sequence, int timeoutMs = 2000) {
    if (!sendTo(remote, event(sequence), broadcast, 3639)) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    while (Clock::now() < deadline)
      if (receive(clientFd, &got, 100) && got == event(sequence)) return true;
    return false;
  }

  PrivateNetwork net;
  std::vector<int> fds;
  int tx = -1;
};

// ---------------------------------------------------------------------------
// Addresses that change

struct Change {
  const char *name;
  const char *address;    // the new address of host A
  const char *broadcast;  // its broadcast address
  const char *identity;   // the hub's identity line after the change
};

void PrintTo(const Change &change, std::ostream *out) { *out << change.name; }

class HubAddressChange : public HubLife,
                         public ::testing::WithParamInterface<Change> {};

TEST_P(HubAddressChange, ClientKeepsReceivingAndHeartbeatComesFromNewAddress) {
  const Change &change = GetParam();
  // The remote host has an address on either subnet and sends every
  // event to both broadcasts: host A takes exactly one of them.
  ASSERT_EQ(net.remoteShell("ip addr add 10.9.1.2/24 dev vb"), 0);
  const int remote = net.remoteSocket();
  const int remoteHub = net.remoteSocket();
  fds.push_back(remote);
  fds.push_back(remoteHub);
  ASSERT_TRUE(bindTo(remoteHub, "0.0.0.0", 3639));

  auto hub = startHub();
  ASSERT_TRUE(hub->waitFor("Source tavix.hub.RaspberryPi-10.9.0.1"))
      << hub->output();
  // Interval 6: the hub's reaper would drop the client within 20 s of its
  // last heartbeat that counts as local.
  constexpr int kInterval = 6;
  const int fd = client(*hub, 3700, kInterval);

  const auto start = Clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  std::string broadcast = kBroadcast;
  bool changed = false, heardNewHub = false;
  int sent = 0, received = 0, nextHeartbeat = kInterval;
  double lastReceived = 0, longestGap = 0;
  while (seconds() < 26) {
    if (!changed && seconds() >= 3) {
      ASSERT_EQ(shell(std::string("ip addr del 10.9.0.1/24 dev va && "
                                  "ip addr add ") +
                      change.address + "/24 brd " + change.broadcast +
                      " dev va"),
                0);
      broadcast = change.broadcast;
      changed = true;
    }
    if (seconds() >= nextHeartbeat) {
      sendTo(tx, clientHeartbeat(3700, kInterval), broadcast.c_str(), 3639);
      nextHeartbeat += kInterval;
    }
    sendTo(remote, event(sent), kBroadcast, 3639);
    sendTo(remote, event(sent), "10.9.1.255", 3639);
    ++sent;
    const auto tick = Clock::now() + std::chrono::milliseconds(500);
    std::string got;
    sockaddr_in sender{};
    while (Clock::now() < tick) {
      if (receive(fd, &got, 20) && got.find("remote.device.lamp") !=
                                       std::string::npos) {
        ++received;
        longestGap = std::max(longestGap, seconds() - lastReceived);
        lastReceived = seconds();
      }
      if (changed && receive(remoteHub, &got, 0, &sender) &&
          got.find("source=tavix.hub.") != std::string::npos)
        heardNewHub = heardNewHub || (sender.sin_addr.s_addr ==
                                          inet_addr(change.address) &&
                                      got.find(std::string("RaspberryPi-") +
                                               change.address) !=
                                          std::string::npos);
    }
    hub->drain(0);
  }
  longestGap = std::max(longestGap, seconds() - lastReceived);
  EXPECT_LT(longestGap, kInterval) << hub->output();
  // One event may meet the moment with no address between del and add.
  EXPECT_GE(received, sent - 1) << hub->output();
  EXPECT_TRUE(heardNewHub) << hub->output();
  EXPECT_EQ(hub->count("Disconnecting port 3700"), 0u);
  EXPECT_NE(hub->output().find(change.identity), std::string::npos)
      << hub->output();
  EXPECT_NE(hub->output().find(std::string("va: address ") + change.address +
                               " netmask 255.255.255.0, xAP broadcasts on " +
                               change.broadcast + ":3639"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Leases, HubAddressChange,
    ::testing::Values(
        Change{"SameSubnet", "10.9.0.7", "10.9.0.255",
               "Source tavix.hub.RaspberryPi-10.9.0.7 UID FF.00A5DC07:0000"},
        Change{"NewSubnet", "10.9.1.7", "10.9.1.255",
               "Source tavix.hub.RaspberryPi-10.9.1.7 UID FF.00A5DC07:0000"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HubLife, AddressGoneForTenSecondsThenBackRelaysAgain) {
  const int remote = net.remoteSocket();
  fds.push_back(remote);
  auto hub = startHub();
  ASSERT_TRUE(hub->waitFor("Source tavix.hub.RaspberryPi-10.9.0.1"));
  const int fd = client(*hub, 3701, 60);

  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va"), 0);
  ASSERT_TRUE(hub->waitFor("va: no IPv4 address, waiting for one"));
  // What still reaches the hub is relayed: here over loopback.
  const int local = socket();
  EXPECT_TRUE(sendTo(local, event(1), "127.0.0.1", 3639));
  std::string got;
  EXPECT_TRUE(receive(fd, &got) && got == event(1)) << got;
  hub->waitFor("\x01never\x01", 10000);
  EXPECT_EQ(kill(hub->pid(), 0), 0) << "the hub keeps running";
  EXPECT_EQ(hub->count("no IPv4 address"), 1u) << "logged once";
  EXPECT_NE(hub->output().find("[wrn]"), std::string::npos);

  ASSERT_EQ(shell("ip addr add 10.9.0.1/24 dev va"), 0);
  ASSERT_TRUE(hub->waitFor("va: address 10.9.0.1 netmask 255.255.255.0"));
  EXPECT_TRUE(remoteReaches(remote, fd, kBroadcast, 2)) << hub->output();
  // The registry was kept; the client's heartbeats count as local again.
  EXPECT_TRUE(sendTo(tx, clientHeartbeat(3701, 60), kBroadcast, 3639));
  EXPECT_TRUE(hub->waitFor("Heartbeat for port 3701"));
  EXPECT_EQ(hub->count("Source tavix.hub"), 1u) << "same identity";
}

// The heartbeat made due a second after the address came back falls due
// once it has gone again: it is not attempted (a send that must fail would
// log an error pair), and the next one follows the address's return.
TEST_F(HubLife, NoHeartbeatIsAttemptedWhileTheAddressIsGone) {
  const long sentBefore = netCounter("Udp", "OutDatagrams");
  auto hub = startHub();
  ASSERT_TRUE(hub->waitFor("] send\n")) << hub->output();
  // The hub logs a send before it sends: the address goes once the
  // heartbeat is out.
  ASSERT_GT(waitNetCounter("Udp", "OutDatagrams", sentBefore + 1), sentBefore);
  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va"), 0);
  ASSERT_TRUE(hub->waitFor("va: no IPv4 address"));
  ASSERT_EQ(shell("ip addr add 10.9.0.1/24 dev va"), 0);
  ASSERT_TRUE(hub->waitFor("va: address 10.9.0.1 netmask"));
  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va"), 0);
  for (int i = 0; i < 100 && hub->count("no IPv4 address") < 2; ++i)
    hub->waitFor("\x01never\x01", 50);
  ASSERT_EQ(hub->count("no IPv4 address"), 2u) << hub->output();
  // Past the second at which the heartbeat fell due.
  hub->waitFor("\x01never\x01", 2500);
  EXPECT_EQ(hub->count("Tx xAP packet"), 0u) << hub->output();
  EXPECT_EQ(hub->count("[err]"), 0u) << hub->output();

  const size_t sent = hub->count("] send\n");
  ASSERT_EQ(shell("ip addr add 10.9.0.1/24 dev va"), 0);
  for (int i = 0; i < 100 && hub->count("] send\n") <= sent; ++i)
    hub->waitFor("\x01never\x01", 50);
  EXPECT_EQ(hub->count("] send\n"), sent + 1) << hub->output();
  EXPECT_EQ(hub->count("[err]"), 0u) << hub->output();
}

// ---------------------------------------------------------------------------
// An address that arrives late

TEST_F(HubLife, WaitStartsBeforeTheAddressAndThenWorks) {
  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va"), 0);
  auto hub = startHub({"-w"});
  ASSERT_TRUE(hub->waitFor("Waiting for an IPv4 address on va"));
  hub->waitFor("\x01never\x01", 3000);
  EXPECT_EQ(hub->count("Waiting for an IPv4 address"), 1u);
  EXPECT_EQ(hub->count("Source"), 0u);
  ASSERT_EQ(shell("ip addr add 10.9.0.1/24 dev va"), 0);
  ASSERT_TRUE(hub->waitFor(
      "Source tavix.hub.RaspberryPi-10.9.0.1 UID FF.00A5DC01:0000\n"))
      << hub->output();
  const int fd = client(*hub, 3702, 60);
  const int remote = net.remoteSocket();
  fds.push_back(remote);
  EXPECT_TRUE(remoteReaches(remote, fd, kBroadcast, 1)) << hub->output();

  // Without -w start-up fails as it always has.
  hub.reset();
  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va"), 0);
  auto plain = startHub();
  EXPECT_EQ(plain->wait(), 1);
  EXPECT_NE(
      plain->output().find("Unable to query capabilities of interface va"),
      std::string::npos);
}

TEST_F(HubLife, WithoutNetlinkItAsksTheInterfaceOnATimer) {
  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va"), 0);
  auto hub = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/env", std::string("LD_PRELOAD=") + XAP_NO_NETLINK,
      builtProgram("xap-hub"), "-i", kInterface, "-d", "6", "-w"});
  ASSERT_TRUE(hub->waitFor("Waiting for an IPv4 address on va"));
  ASSERT_EQ(shell("ip addr add 10.9.0.1/24 dev va"), 0);
  ASSERT_TRUE(hub->waitFor("Source tavix.hub.RaspberryPi-10.9.0.1"))
      << hub->output();
  ASSERT_TRUE(hub->waitFor("No address events, asking va every 2 s"));
  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va && "
                  "ip addr add 10.9.0.7/24 dev va"),
            0);
  EXPECT_TRUE(hub->waitFor("va: address 10.9.0.7 netmask 255.255.255.0"))
      << hub->output();
  EXPECT_TRUE(hub->waitFor(
      "Source tavix.hub.RaspberryPi-10.9.0.7 UID FF.00A5DC07:0000"));
}

// ---------------------------------------------------------------------------
// Restarts

// The state file is named through a link, which stays: the hub reads
// and replaces the file it leads to.
TEST_F(HubLife, RestartedHubRelaysAtOnceToClientsOfTheStateFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string state = dir.path() + "/registry";
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink("registry", link.c_str()), 0);
  const int remote = net.remoteSocket();
  fds.push_back(remote);

  auto hub = startHub({"--state", link});
  ASSERT_TRUE(hub->waitFor("Source tavix.hub"));
  const int fd = client(*hub, 3703, 60);
  for (int i = 0; i < 50 && readFile(state).find("\n3703 60 ") ==
                                std::string::npos;
       ++i)
    usleep(100000);
  ASSERT_NE(readFile(state).find("\n3703 60 "), std::string::npos)
      << readFile(state);
  EXPECT_EQ(readFile(state).rfind("xap-hub registry 1\nboot ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  hub->signal(SIGTERM);
  hub.reset();

  // The client sends no heartbeat: only the file can explain the relay.
  auto again = startHub({"--state", link});
  ASSERT_TRUE(again->waitFor("Source tavix.hub"));
  EXPECT_TRUE(remoteReaches(remote, fd, kBroadcast, 1, 1000))
      << again->output();
  EXPECT_TRUE(again->waitFor("Restored 1 of 1 clients from " + link))
      << again->output();
}

// The registry comes back newest first, as it was: a restart does not
// turn the order of the relay round.
TEST_F(HubLife, RestartKeepsTheOrderOfTheRegistry) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string state = dir.path() + "/registry";
  const int remote = net.remoteSocket();
  fds.push_back(remote);
  auto relayOrder = [](const std::string &output) {
    std::string order;
    for (size_t at = output.find("Relayed to "); at != std::string::npos;
         at = output.find("Relayed to ", at + 1))
      order += output.substr(at + 11, 4) + " ";
    return order;
  };

  auto hub = startHub({"--state", state});
  ASSERT_TRUE(hub->waitFor("Source tavix.hub"));
  const int older = client(*hub, 3706, 60);
  const int newer = client(*hub, 3707, 60);
  auto holdsBoth = [&state] {
    const std::string text = readFile(state);
    return text.find("\n3707 60 ") != std::string::npos &&
           text.find("\n3706 60 ") != std::string::npos;
  };
  for (int i = 0; i < 50 && !holdsBoth(); ++i) usleep(100000);
  ASSERT_TRUE(holdsBoth()) << readFile(state);
  hub->signal(SIGTERM);
  hub.reset();

  auto again = startHub({"--state", state});
  ASSERT_TRUE(again->waitFor("Restored 2 of 2 clients from " + state))
      << again->output();
  EXPECT_TRUE(remoteReaches(remote, older, kBroadcast, 1)) << again->output();
  EXPECT_TRUE(remoteReaches(remote, newer, kBroadcast, 2)) << again->output();
  ASSERT_TRUE(again->waitFor("Relayed to 3706"));
  const std::string output = again->output();
  const std::string rounds = relayOrder(output.substr(output.find("Restored")));
  ASSERT_GE(rounds.size(), 10u) << output;
  EXPECT_EQ(rounds.substr(0, 10), "3707 3706 ") << output;
}

TEST_F(HubLife, StateFileInRuntimeDirectoryIsFoundAndItsClientsReaped) {
  TempDir first, second;
  // A client that never heartbeats: restored, then dropped by the reaper
  // like any other (interval 6: at most 12 s to live).
  const std::string saved =
      "xap-hub registry 1\nboot " + bootId() + "\n3704 6 12\n";
  std::ofstream(first.path() + "/registry") << saved;
  const int fd = socket();
  ASSERT_TRUE(bindTo(fd, "127.0.0.1", 3704));
  auto hub = std::make_unique<Process>(std::vector<std::string>{
      "/usr/bin/env", "RUNTIME_DIRECTORY=" + first.path() + ":" + second.path(),
      builtProgram("xap-hub"), "-i", kInterface, "-d", "6"});
  ASSERT_TRUE(hub->waitFor("Connected port 3704")) << hub->output();
  ASSERT_TRUE(hub->waitFor("Disconnecting port 3704 due to loss of heartbeat",
                           20000));
  const std::string empty = "xap-hub registry 1\nboot " + bootId() + "\n";
  for (int i = 0; i < 30 && readFile(first.path() + "/registry") != empty; ++i)
    usleep(100000);
  EXPECT_EQ(readFile(first.path() + "/registry"), empty)
      << "rewritten when the set of clients changed";
}

TEST_F(HubLife, StaleOrMalformedStateIsIgnoredWithAWarning) {
  const struct {
    std::string content;
    const char *warning;
  } cases[] = {
      {"xap-hub registry 1\nboot 00000000-0000-0000-0000-000000000000\n"
       "3705 60 100\n",
       "is from an earlier boot, ignored"},
      {"xap-hub registry 2\nboot -\n3705 60 100\n", "is malformed, ignored"},
      {"xap-hub registry 1\nboot -\n3705 sixty 100\n", "is malformed, ignored"},
      {"xap-hub registry 1\nboot -\n3705 60 100", "is malformed, ignored"},
      {"xap-hub registry 1\nboot -\n3705 60\n", "is malformed, ignored"},
      // The hub's own port, and ports that are it or another one taken
      // as 16 bits: a relay to them would come back to the hub.
      {"xap-hub registry 1\nboot -\n3639 60 100\n", "is malformed, ignored"},
      {"xap-hub registry 1\nboot -\n69175 60 100\n", "is malformed, ignored"},
      {"xap-hub registry 1\nboot -\n0 60 100\n", "is malformed, ignored"},
      {std::string(100000, 'x'), "is malformed, ignored"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    const std::string state = dir.path() + "/registry";
    std::ofstream(state) << c.content;
    auto hub = startHub({"--state", state});
    ASSERT_TRUE(hub->waitFor("Source tavix.hub"));
    EXPECT_TRUE(hub->waitFor(std::string("[wrn]")))
        << c.content.substr(0, 80);
    EXPECT_NE(hub->output().find("State file " + state + " " + c.warning),
              std::string::npos)
        << hub->output();
    EXPECT_EQ(hub->count("Connected port"), 0u);
  }
}

// Only a file that the hub can read as its own is replaced: a path
// mistyped onto another program's file costs nothing. What is refused is
// said once and kept while it stays, and written over once it is gone.
TEST_F(HubLife, StateFileIsReplacedOnlyWhenItIsTheHubsOwn) {
  const std::string notes = "# another program's notes\nvolume=11\n";
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "line " + std::to_string(i) + "\n";
  const struct {
    const char *name;
    std::optional<std::string> content;  // nothing: no file
    bool link;  // registry is a link (the test's own) to the file "notes"
    bool written;
  } cases[] = {
      {"missing", std::nullopt, false, true},
      {"empty", "", false, true},
      {"valid, no clients", "xap-hub registry 1\nboot -\n", false, true},
      {"valid, of an earlier boot",
       "xap-hub registry 1\nboot 00000000-0000-0000-0000-000000000000\n"
       "3705 60 100\n",
       false, true},
      {"a text file", notes, false, false},
      {"a large file", large, false, false},
      {"a state file with a bad line", "xap-hub registry 1\nboot -\nport\n", false,
       false},
      {"a link to a text file", notes, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string state = dir.path("registry");
    const std::string file = c.link ? dir.path("notes") : state;
    if (c.content) writeFile(file, *c.content);
    if (c.link) {
      ASSERT_EQ(symlink("notes", state.c_str()), 0);
    }
    auto holdsClient = [&file] {
      return readFile(file).find("\n3706 60 ") != std::string::npos;
    };
    auto hub = startHub({"--state", state});
    ASSERT_TRUE(hub->waitFor("Source tavix.hub")) << hub->output();
    const int fd = client(*hub, 3706, 60);
    if (!c.written) {
      EXPECT_TRUE(hub->waitFor("State file " + state + " is malformed, ignored and kept"))
          << hub->output();
      // The writer looks every second.
      hub->waitFor("\x01never\x01", 1500);
      EXPECT_EQ(readFile(file), *c.content);
      EXPECT_EQ(hub->count("[wrn]"), 1u) << hub->output();
      ASSERT_EQ(unlink(file.c_str()), 0);
    }
    for (int i = 0; i < 50 && !holdsClient(); ++i) usleep(100000);
    EXPECT_TRUE(holdsClient()) << readFile(file) << hub->output();
    struct stat status{};
    EXPECT_EQ(lstat(state.c_str(), &status), 0);
    EXPECT_EQ(S_ISLNK(status.st_mode), c.link);
    close(fd);
    fds.erase(std::find(fds.begin(), fds.end(), fd));
  }
}

// A state file that is not a regular file is neither read (the open of a
// FIFO would wait for a writer for ever) nor replaced: the hub starts at
// once, says once what the path is, and relays as ever, also after the
// set of clients changed and its writer looked at the path again.
TEST_F(HubLife, StateFileThatIsNoRegularFileIsIgnoredWithOneWarning) {
  const std::string saved = "xap-hub registry 1\nboot -\n3705 60 100\n";
  struct Case {
    const char *name;
    // Makes dir/registry; false when it cannot be made.
    bool (*make)(const TempDir &dir, const std::string &saved);
    const char *what;
  } cases[] = {
      {"FIFO",
       [](const TempDir &dir, const std::string &) {
         return mkfifo(dir.path("registry").c_str(), 0600) == 0;
       },
       "a FIFO"},
      {"link to a FIFO",
       [](const TempDir &dir, const std::string &) {
         return mkfifo(dir.path("fifo").c_str(), 0600) == 0 &&
                symlink("fifo", dir.path("registry").c_str()) == 0;
       },
       "a FIFO"},
      {"directory",
       [](const TempDir &dir, const std::string &) {
         return mkdir(dir.path("registry").c_str(), 0700) == 0;
       },
       "a directory"},
      // Inside a user namespace no device can be made: a link to one.
      {"device",
       [](const TempDir &dir, const std::string &) {
         const std::string path = dir.path("registry");
         return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 ||
                symlink("/dev/null", path.c_str()) == 0;
       },
       "a character device"},
      // Root follows only root's links, as the INI writer does.
      {"link of another user",
       [](const TempDir &dir, const std::string &text) {
         const std::string path = dir.path("registry");
         return geteuid() == 0 && !dir.file("saved", text).empty() &&
                symlink("saved", path.c_str()) == 0 &&
                lchown(path.c_str(), 65534, 65534) == 0;
       },
       "a link of another user"},
  };
  const int remote = net.remoteSocket();
  fds.push_back(remote);
  // What the path is, without and with following links, and what its
  // directory holds.
  auto shape = [](const TempDir &dir) {
    struct stat own{}, followed{};
    lstat(dir.path("registry").c_str(), &own);
    stat(dir.path("registry").c_str(), &followed);
    std::string names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
      names += entry.path().filename().string() + " ";
    return std::to_string(own.st_mode & S_IFMT) + " " +
           std::to_string(followed.st_mode & S_IFMT) + " " + names;
  };
  int sequence = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.make(dir, saved)) {
      std::printf("%s: cannot be made here, not tried\n", c.name);
      continue;
    }
    const std::string before = shape(dir);
    const std::string state = dir.path("registry");
    auto hub = startHub({"--state", state});
    ASSERT_TRUE(hub->waitFor("Source tavix.hub")) << hub->output();
    EXPECT_TRUE(hub->waitFor("State file " + state + " is " + c.what +
                             ", ignored"))
        << hub->output();
    const int fd = client(*hub, 3706, 60);
    EXPECT_TRUE(remoteReaches(remote, fd, kBroadcast, ++sequence))
        << hub->output();
    // The writer runs every second.
    hub->waitFor("\x01never\x01", 1500);
    EXPECT_TRUE(remoteReaches(remote, fd, kBroadcast, ++sequence))
        << hub->output();
    EXPECT_EQ(hub->count("[wrn]"), 1u) << hub->output();
    EXPECT_EQ(hub->count("Restored"), 0u) << hub->output();
    EXPECT_EQ(shape(dir), before);
    if (std::filesystem::exists(dir.path("saved"))) {
      EXPECT_EQ(readFile(dir.path("saved")), saved);
    }
    close(fd);
    fds.erase(std::find(fds.begin(), fds.end(), fd));
  }
}

// ---------------------------------------------------------------------------
// A device application behind the hub

TEST_F(HubLife, DeviceHeartbeatsReachTheHubAfterASubnetChange) {
  auto hub = startHub();
  ASSERT_TRUE(hub->waitFor("Source tavix.hub"));
  auto device = std::make_unique<Process>(std::vector<std::string>{
      builtProgram("xap-listen"), "-i", kInterface, "-d", "6"});
  ASSERT_TRUE(hub->waitFor("Connected port 3640")) << device->output();

  ASSERT_EQ(shell("ip addr del 10.9.0.1/24 dev va && "
                  "ip addr add 10.9.1.7/24 dev va"),
            0);
  ASSERT_TRUE(device->waitFor(
      "va: address 10.9.1.7 netmask 255.255.255.0, xAP broadcasts on "
      "10.9.1.255:3639"))
      << device->output();
  // Its next heartbeat goes to the new broadcast address, at once.
  ASSERT_TRUE(hub->waitFor("Heartbeat for port 3640")) << hub->output();
  EXPECT_TRUE(device->waitFor("pid=10.9.1.7:"));
  // So does the stop heartbeat of its signal handler.
  ASSERT_EQ(device->signal(SIGTERM), 0) << device->output();
  EXPECT_TRUE(hub->waitFor("Disconnecting port 3640 due xap-hbeat.stop"))
      << hub->output();
}

}  // namespace
