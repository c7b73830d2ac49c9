// The tools as a user runs them, in a private two-host network: xap-listen's
// patterns, formats and ends, its ready line and its device view (in a
// real terminal), xap-send's input, repeats and usage example, the tools'
// command lines (bad arguments, --help), and what every program says
// about its version and an interface without an address.
#include "support/child.h"
#include "support/messages.h"
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xap/version.h"
#include "xap/xap.h"

using namespace xaptest;

namespace {

// Runs a program with stdin from a file (or /dev/null) and its standard
// output thrown away: the result's output is its standard error alone.
ChildResult runForStderr(const std::vector<std::string> &argv,
                         const std::string &stdinPath) {
  // The lambda becomes the program itself through execv, so what the child did before that must
  // leave only descriptors 0 and 1 changed for the program to see.
  return runInChild([&] {
    const int null = open("/dev/null", O_WRONLY);
    const int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                        O_RDONLY);
    // 126 and 127 follow the shell's convention for a program that could not be set up or started.
    // Neither is the status 2 that the argument table expects, so a broken set-up cannot pass for
    // a refusal.
    if (null < 0 || in < 0) _exit(126);
    // Descriptor 2 stays as it was: that is how the standard error alone ends up in the result.
    dup2(null, 1);
    dup2(in, 0);
    // execv wants a null-terminated array of non-const pointers. They point into argv's strings,
    // which stay alive because the caller holds them. It does not search PATH, so argv[0] must be
    // a path.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  });
}

// A heartbeat from the remote host.
std::string heartbeat(const std::string &source, const char *cls, int interval) {
  // The UID differs from the FF55AA00 of messageText, so the device table shows which of the two
  // last spoke for a source.
  return heartbeatText({.uid = "FF77BB00", .cls = cls, .source = source,
                        .interval = interval, .pid = "10.9.0.2:1"});
}

// Datagrams at fd within ms that hold text.
int countHolding(int fd, const std::string &text, int ms) {
  // Every datagram read is used up, matching or not, including those queued before the call.
  // Callers rely on this to count what arrived earlier and to leave the socket empty for the next
  // round.
  int n = 0;
  std::string got;
  // One deadline for the whole count: datagrams that do not match must not extend the time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The bound ends the count even if traffic never pauses.
  for (int i = 0; i < 1000; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // The rest is cut to whole milliseconds, so less than 1 ms left counts as time up. A false
    // from receive means that nothing more came, which ends the count as well.
    if (left <= 0 || !receive(fd, &got, static_cast<int>(left))) break;
    if (got.find(text) != std::string::npos) ++n;
  }
  return n;
}

// Gives each test a fresh private network, a directory and, on request, a hub. Sockets made
// through remoteSocket belong to the fixture and are closed in TearDown, so tests must not close
// them.
class Tools : public ::testing::Test {
 protected:
  // Checked here and not in the constructor, because GoogleTest does not run the test's body after
  // a fatal failure or a skip in SetUp.
  void SetUp() override { XAPTEST_NEED_NETWORK(net); }
  void TearDown() override {
    for (int fd : fds) close(fd);
  }
  // A socket on the remote host. With bindPort it hears the broadcasts to XAP_PORT; without, it
  // serves for sending. The checks are EXPECT because ASSERT needs a function that returns void.
  int remoteSocket(bool bindPort) {
    const int fd = net.remoteSocket();
    EXPECT_GE(fd, 0);
    if (bindPort) {
      EXPECT_TRUE(bindTo(fd, "0.0.0.0", XAP_PORT));
    }
    fds.push_back(fd);
    return fd;
  }
  // Returns once the hub has printed its identity, so that listeners started afterwards find the
  // hub's port taken and get one behind it. A failed ASSERT leaves this function but not the
  // calling test.
  void startHub() {
    hub = std::make_unique<Process>(std::vector<std::string>{
        builtProgram("xap-hub"), "-i", kInterface, "-d", "6"});
    ASSERT_TRUE(hub->waitFor("Source tavix.hub")) << hub->output();
  }
  // xap-listen on host A; its standard output alone reaches the Process,
  // its standard error goes to the file err.
  std::unique_ptr<Process> listen(const std::vector<std::string> &args,
                                  const std::string &err) {
    // exec replaces the shell by the listener, so the Process waits for the listener's own exit
    // status. The redirection is appended without a blank and relies on shellCommand's text ending
    // in one: joined to the last argument, the 2 would be part of that word and not a descriptor
    // number.
    std::vector<std::string> argv{builtProgram("xap-listen"), "-i", kInterface};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec " + shellCommand(argv) + "2>" + shellQuote(err)});
  }

  // Members are destroyed in reverse order: declared first, the network outlives the hub that runs
  // in it.
  PrivateNetwork net;
  std::unique_ptr<Process> hub;
  std::vector<int> fds;
  TempDir dir;
};

// ---------------------------------------------------------------------------
// xap-listen: one listener per row behind one hub, the same messages from
// the remote host for all. The last message passes every row but the
// counted one, so once it is printed everything before it was handled.

TEST_F(Tools, ListenPatternsFormatsAndCountAsTable) {
  startHub();
  // All four messages carry this block, so in the expected output the block is named xapbsc.event
  // even where the class is xapbsc.info or weather.report.
  const std::string block = "xapbsc.event\n{\nstate=on\nlevel=50%\n}\n";
  const std::string m1 = messageText("xapbsc.event", "acme.lamp.kitchen", "", block);
  // Its target matches acme.lamp.* but its source does not: the rows with -s must drop it, which
  // shows that -s looks at the source.
  const std::string m2 = messageText("xapbsc.cmd", "other.remote.x", "acme.lamp.*", block);
  const std::string m3 = messageText("weather.report", "acme.station.roof", "", block);
  const std::string hb = heartbeat("acme.sensor.door", "xap-hbeat.alive", 60);
  const std::string last = messageText("xapbsc.info", "acme.lamp.hall", "", block);
  const std::string m1Line =
      "xap-header{v=12;hop=1;uid=FF55AA00;class=xapbsc.event;source=acme.lamp.kitchen} "
      "xapbsc.event{state=on;level=50%}\n";
  const std::string lastLine =
      "xap-header{v=12;hop=1;uid=FF55AA00;class=xapbsc.info;source=acme.lamp.hall} "
      "xapbsc.event{state=on;level=50%}\n";
  // The value that stands for every time stamp, both in the expected text and, after the
  // replacement below, in the printed one.
  const std::string when = "2000-01-01T00:00:00.000Z";
  const std::string lastJson =
      "{\"header\":{\"v\":\"12\",\"hop\":\"1\",\"uid\":\"FF55AA00\",\"class\":"
      "\"xapbsc.info\",\"source\":\"acme.lamp.hall\"},\"blocks\":[{\"name\":"
      "\"xapbsc.event\",\"values\":{\"state\":\"on\",\"level\":\"50%\"}}],"
      "\"time\":\"" + when + "\",\"sender\":{\"address\":\"127.0.0.1\",\"port\":9}}\n";
  // Patterns of one kind are alternatives, different kinds must all match, and an exclusion wins.
  // In the second row, for example, m2 has a fitting class, but its source other.remote.x is not
  // under acme, so m1, m3 and last remain. Raw messages are each followed by an empty line, hence
  // the added "\n"; the line and json formats end in a single newline.
  struct Row {
    std::vector<std::string> args;
    std::string printed;  // with times and the relay's port made constant
    int status;           // -1: still running at the end
  } rows[] = {
      // One kind repeated: any of them.
      {{"-c", "xapbsc.event", "-c", "xapbsc.info"}, m1 + "\n" + last + "\n", -1},
      // Two kinds: both.
      {{"-c", "xapbsc.*", "-c", "weather.*", "-s", "acme.>"},
       m1 + "\n" + m3 + "\n" + last + "\n", -1},
      // Behind the hub, the other listeners' heartbeats arrive too: -n
      // leaves them out.
      {{"-x", "xapbsc.cmd", "-x", "weather.*", "-n"}, m1 + "\n" + last + "\n", -1},
      {{"-n"}, m1 + "\n" + m2 + "\n" + m3 + "\n" + last + "\n", -1},
      {{"-s", "acme.lamp.>", "-F", "line"}, m1Line + lastLine, -1},
      {{"-s", "acme.lamp.hall", "-F", "line", "-T"},
       when + " 127.0.0.1:9 " + lastLine, -1},
      {{"-s", "acme.lamp.hall", "-T"}, when + " 127.0.0.1:9\n" + last + "\n", -1},
      {{"-s", "acme.lamp.hall", "-F", "json"}, lastJson, -1},
      // Ends after two, with status 0.
      {{"-x", "xapbsc.cmd", "-n", "-C", "2"}, m1 + "\n" + m3 + "\n", 0},
  };
  std::vector<std::unique_ptr<Process>> listeners;
  int n = 0;
  // Listeners start one after the other, each connected before the next begins, so that their
  // ports are predictable. n is raised while the error file is named: the first listener writes
  // err0 and is then expected on port 3640, the ninth writes err8 and is expected on 3648.
  for (const Row &r : rows) {
    listeners.push_back(listen(r.args, dir.path("err" + std::to_string(n++))));
    // Its own heartbeat announced it to the hub.
    ASSERT_TRUE(hub->waitFor("Connected port " + std::to_string(3639 + n)));
  }
  const int remote = remoteSocket(false);
  // The order matters: last goes out last, as the sign that the earlier ones were handled.
  for (const std::string *m : {&m1, &m2, &m3, &hb, &last})
    ASSERT_TRUE(sendTo(remote, *m, kBroadcast, XAP_PORT));
  const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z");
  // The group keeps what stands between address and port, which is ":" in the text formats and
  // "\",\"port\":" in JSON. One expression thus serves both.
  const std::regex relay("127\\.0\\.0\\.1(\"?,\"port\":|:)[0-9]+");
  for (size_t i = 0; i < listeners.size(); ++i) {
    Process &p = *listeners[i];
    const Row &r = rows[i];
    // Only the row with -C ends by itself. It has printed m1 and m3 by then and must not show
    // last.
    if (r.status >= 0) {
      EXPECT_EQ(p.wait(5000), r.status) << r.args[0];
    } else {
      // The source line comes before the block in a raw message, so the wait can end in
      // mid-message; the drain collects the rest. The wait's result is not checked, as the
      // comparison below decides.
      p.waitFor("source=acme.lamp.hall");
      p.drain(200);
    }
    std::string printed = std::regex_replace(p.output(), time, when);
    printed = std::regex_replace(printed, relay, "127.0.0.1$019");
    EXPECT_EQ(printed, r.printed) << shellCommand(r.args) << "\nstderr:\n"
                                  << readFile(dir.path("err" + std::to_string(i)));
  }
  // Log lines go to standard error, not between the messages.
  const std::string err0 = readFile(dir.path("err0"));
  EXPECT_EQ(err0.find("[inf]"), std::string::npos) << "default level";
}

// There is no hub here: the remote host listens on the xAP port itself and counts the stop
// heartbeats broadcast. Excluding *.* leaves nothing to print or count, so the first two rows run
// into their timeout. That is status 4 when a count was asked for and 0 when the timeout was the
// only end.
TEST_F(Tools, ListenTimeoutEndsWith4WhenCountNotReachedAndSendsOneStop) {
  const int remote = remoteSocket(true);
  struct Row {
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {{"-W", "1", "-C", "5", "-x", "*.*"}, 4},
      {{"-W", "1", "-x", "*.*"}, 0},
      {{"-W", "30", "-C", "1"}, 0},  // its own heartbeat is the one
  };
  for (const Row &r : rows) {
    auto listener = listen(r.args, dir.path("err"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(listener->wait(10000), r.status) << shellCommand(r.args) << readFile(dir.path("err"));
    // Well under the 30 s of the last row, so that row must have ended by its count and not by its
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // Also empties the socket, so that the next row does not count this one's stop.
    EXPECT_EQ(countHolding(remote, "class=xap-hbeat.stop", 500), 1) << shellCommand(r.args);
  }
}

// A reader that goes away: one stop heartbeat, status 3, and no more.
TEST_F(Tools, ListenIntoClosedPipeSendsExactlyOneStopAndEndsWith3) {
  const int remote = remoteSocket(true);
  // PIPESTATUS[0] is the listener's status, where $? would give that of the last command in the
  // pipe. It is a bash feature, so the script needs /bin/bash. The listener's and head's output
  // are discarded, which leaves the status line as the only text.
  const std::string script =
      shellCommand({builtProgram("xap-listen"), "-i", kInterface}) +
      "2>/dev/null | head -n 1 >/dev/null; echo \"status ${PIPESTATUS[0]}\"";
  Process shell({"/bin/bash", "-c", script});
  // head has taken the first line of its own heartbeat and gone; the next
  // message meets the closed pipe.
  std::string got;
  // The first heartbeat shows that the listener is up before messages are sent to it.
  ASSERT_TRUE(receive(remote, &got, 5000));
  ASSERT_NE(got.find("xap-hbeat.alive"), std::string::npos);
  bool ended = false;
  // One message may not be enough: as long as head has not closed its end, a write still succeeds.
  // So a message goes out about every 100 ms, 50 at most, until the script reports a status.
  for (int i = 0; i < 50 && !ended; ++i) {
    ASSERT_TRUE(sendTo(remote, messageText("a.b", "acme.x.y", "", "b\n{\nk=v\n}\n"),
                       kBroadcast, XAP_PORT));
    ended = shell.waitFor("status ", 100);
  }
  // The loop stops at "status ", whose number may still be on its way; here the whole line is
  // awaited.
  ASSERT_TRUE(shell.waitFor("status 3\n", 5000)) << shell.output();
  // Its own stop heartbeat comes back to port 3639; no further one follows.
  for (int i = 0; i < 3; ++i)
    sendTo(remote, messageText("a.b", "acme.x.y", "", "b\n{\nk=v\n}\n"), kBroadcast, XAP_PORT);
  // The stop sent during the loop is still queued in the socket and is the one counted. A second
  // one within 1.5 s would make it two.
  EXPECT_EQ(countHolding(remote, "class=xap-hbeat.stop", 1500), 1);
}

// As a script would: start it, wait for the ready line, then send. The
// message must arrive, with and without a hub. The ready file of the run
// before goes first: the listener empties it only once it has started.
TEST_F(Tools, ReadyLineMeansAMessageSentNowArrives) {
  const std::string script =
      "rm -f \"$D/ready\"\n" +
      shellCommand({builtProgram("xap-listen"), "-i", kInterface, "-C", "1", "-x",
              "xap-hbeat.*", "-n", "-F", "line", "--ready-fd", "3"}) +
      "3>\"$D/ready\" 2>\"$D/err\" >\"$D/out\" & pid=$!\n"
      "i=0; until grep -q '^xap-listen: ready' \"$D/ready\"; do\n"
      "  i=$((i+1)); [ $i -lt 100 ] || { kill $pid; exit 9; }; sleep 0.05; done\n" +
      shellCommand({builtProgram("xap-send"), "-i", kInterface, "-c", "acme.test", "-b",
              "b", "k=v"}) +
      "\nwait $pid; echo \"status $?\"; cat \"$D/out\"\n";
  for (const bool withHub : {false, true}) {
    if (withHub) startHub();
    setenv("D", dir.path("").c_str(), 1);
    const ChildResult result = runProgram({"/bin/bash", "-c", script}, 15000);
    EXPECT_EQ(result.exitCode, 0) << withHub << result.output << readFile(dir.path("err"));
    EXPECT_NE(result.output.find("status 0\nxap-header{"), std::string::npos)
        << withHub << result.output;
    EXPECT_NE(result.output.find("class=acme.test;"), std::string::npos) << result.output;
    EXPECT_NE(readFile(dir.path("ready")).find(withHub ? "ready on port 3640"
                                                       : "ready on port 3639"),
              std::string::npos);
  }
}

// The device view in a real terminal: tmux runs it, the remote host sends
// heartbeats and a message, the screen shows the table.
TEST_F(Tools, DeviceViewInATerminalShowsEachSourceAndItsState) {
  const std::string tmux = "tmux -L xap-devices-" + std::to_string(getpid()) + " -f /dev/null ";
  setenv("TMUX_TMPDIR", dir.path("").c_str(), 1);
  const std::string command =
      shellCommand({builtProgram("xap-listen"), "-i", kInterface, "--devices"}) + "2>/dev/null";
  ASSERT_EQ(std::system((tmux + "new-session -d -x 120 -y 20 " + shellQuote(command)).c_str()), 0);
  auto screen = [&] {
    const ChildResult r = runProgram({"/bin/sh", "-c", tmux + "capture-pane -p"});
    return r.output;
  };
  const int remote = remoteSocket(false);
  // Ready once its own heartbeat is on the screen.
  const std::regex own("xap\\.listen\\.[^ ]+ +FF2[0-9A-F]{3}00 ");
  for (int i = 0; i < 50 && !std::regex_search(screen(), own); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string messages[] = {
      heartbeat("acme.lamp.desk", "xap-hbeat.alive", 60),
      messageText("xapbsc.event", "acme.lamp.desk", "", "b\n{\nk=v\n}\n"),
      heartbeat("acme.sensor.door", "xap-hbeat.alive", 60),
      heartbeat("acme.sensor.door", "xap-hbeat.stop", 60),
      heartbeat("acme.old.thing", "xap-hbeat.alive", 1),
      heartbeatText(
          {.uid = "FF77BB00", .source = "acme.far.away", .pid = "10.9.0.2:1", .hop = 2}),
      messageText("acme.switch", "acme.switch.hall", "", "b\n{\nk=v\n}\n"),
      messageText("xAPBSC.info", "acme.lamp.desk:light", "",
                  "output.state\n{\nState=ON\nLevel=40/100\n}\n"),
  };
  for (const std::string &m : messages) ASSERT_TRUE(sendTo(remote, m, kBroadcast, XAP_PORT));
  const std::regex rows[] = {
      std::regex(
          "acme\\.lamp\\.desk +FF55AA00 +60s +xapbsc\\.event +[0-9]+s ago +alive +1\n"),
      std::regex(
          "acme\\.sensor\\.door +FF77BB00 +60s +xap-hbeat\\.stop +[0-9]+s ago +stopped"),
      std::regex(
          "acme\\.old\\.thing +FF77BB00 +1s +xap-hbeat\\.alive +[0-9]+s ago +expired"),
      std::regex("acme\\.switch\\.hall +FF55AA00 +- +acme\\.switch +[0-9]+s ago +-"),
      std::regex("xap\\.listen\\.[^ ]+ +FF2[0-9A-F]{3}00 +60s +xap-hbeat\\.alive"),
      std::regex(
          "acme\\.far\\.away +FF77BB00 +60s +xap-hbeat\\.alive +[0-9]+s ago +alive +2\n"),
      // The lamp's endpoint under it, with its value.
      std::regex("alive +1\n  :light +FF55AA00 +xAPBSC\\.info +[0-9]+s ago +1 +on 40%\n"),
  };
  std::string shown;
  bool all = false;
  for (int i = 0; i < 80 && !all; ++i) {  // the expiry takes over 2 s
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shown = screen();
    all = true;
    for (const std::regex &row : rows) all = all && std::regex_search(shown, row);
  }
  EXPECT_TRUE(all) << shown;
  EXPECT_NE(shown.find("xAP devices heard: 6, endpoints: 1\n"), std::string::npos)
      << shown;
  std::system((tmux + "kill-server").c_str());
}

TEST_F(Tools, DeviceViewWithoutTerminalWritesALinePerChange) {
  auto listener = listen({"--devices", "-x", "*.*"}, dir.path("err"));
  const int remote = remoteSocket(false);
  ASSERT_TRUE(listener->waitFor("xap-hbeat.alive alive\n"));  // its own
  for (const std::string &m : {heartbeat("acme.a.b", "xap-hbeat.alive", 60),
                               heartbeat("acme.a.b", "xap-hbeat.alive", 60),
                               heartbeat("acme.a.b", "xap-hbeat.stop", 60)})
    ASSERT_TRUE(sendTo(remote, m, kBroadcast, XAP_PORT));
  ASSERT_TRUE(listener->waitFor(" acme.a.b FF77BB00 60 xap-hbeat.stop stopped\n"));
  EXPECT_EQ(listener->count(" acme.a.b "), 2u) << listener->output();
  // A device beyond a bridge: its hop ends the line, and a change of it
  // is a change.
  for (const int hop : {2, 2, 3}) {
    ASSERT_TRUE(sendTo(remote,
                       heartbeatText({.uid = "FF77BB00", .source = "acme.far.away",
                                      .pid = "10.9.0.2:1", .hop = hop}),
                       kBroadcast, XAP_PORT));
  }
  ASSERT_TRUE(listener->waitFor(" acme.far.away FF77BB00 60 xap-hbeat.alive alive hop=3\n"));
  EXPECT_EQ(listener->count(" acme.far.away "), 2u) << listener->output();
  // A source heard before any heartbeat of its own: no interval yet.
  ASSERT_TRUE(sendTo(
      remote, messageText("acme.switch.on", "acme.switch.hall", "", "b\n{\nk=v\n}\n"),
      kBroadcast, XAP_PORT));
  ASSERT_TRUE(listener->waitFor(" acme.switch.hall FF55AA00 - acme.switch.on -\n"))
      << listener->output();
  // A BSC endpoint: its value, a line when it changes.
  listener.reset();
  listener = listen({"--devices"}, dir.path("err"));
  ASSERT_TRUE(listener->waitFor("xap-hbeat.alive alive\n"));  // its own
  for (const char *level : {"40/100", "40/100", "55/100"})
    ASSERT_TRUE(sendTo(
        remote,
        messageText("xAPBSC.event", "acme.switch.hall:light", "",
                    std::string("output.state.1\n{\nState=ON\nLevel=") + level + "\n}\n"),
        kBroadcast, XAP_PORT));
  ASSERT_TRUE(listener->waitFor(" acme.switch.hall:light FF55AA00 xAPBSC.event on 55%\n"))
      << listener->output();
  EXPECT_EQ(listener->count(" acme.switch.hall:light "), 2u) << listener->output();

  // With -F json, one object per change.
  listener.reset();
  auto json = listen({"--devices", "-F", "json"}, dir.path("err"));
  ASSERT_TRUE(json->waitFor("\"state\":\"alive\""));  // its own
  ASSERT_TRUE(sendTo(
      remote,
      messageText("xAPBSC.info", "acme.pond.garden:water", "",
                  "input.state\n{\nState=ON\nText=21.5\nUnit=C\nKind=temperature\n}\n"),
      kBroadcast, XAP_PORT));
  ASSERT_TRUE(json->waitFor("\"shown\":\"21.5 \u00B0C\"}\n")) << json->output();
  EXPECT_NE(json->output().find("{\"time\":"), std::string::npos);
  EXPECT_NE(json->output().find("\"source\":\"acme.pond.garden\","), std::string::npos);
}

// ---------------------------------------------------------------------------
// xap-send

TEST_F(Tools, SendReadsSeveralMessagesAndRepeatsThem) {
  const int remote = remoteSocket(true);
  const std::string two =
      "xap-header\n{\nclass=acme.one\n}\nb\n{\nk=1\n}\n\n"
      "xap-header\n{\nclass=acme.two\ntarget=acme.x.y\n}\nb\n{\nk=2\n}\n";
  const std::string file = dir.file("two", two);
  const std::string send = builtProgram("xap-send");
  // A repeat runs through the whole input, so two messages repeated twice give one, two, one, two,
  // and not each message twice in a row.
  struct Row {
    std::string command;
    std::vector<std::string> classes;  // in the order sent
  } rows[] = {
      {shellCommand({send, "-i", kInterface, "--file", file}), {"acme.one", "acme.two"}},
      {shellCommand({send, "-i", kInterface, "-"}) + "< " + shellQuote(file), {"acme.one", "acme.two"}},
      {shellCommand({send, "-i", kInterface, "--file", file, "--repeat", "2",
               "--repeat-delay", "0.1"}),
       {"acme.one", "acme.two", "acme.one", "acme.two"}},
      {shellCommand({send, "-i", kInterface, "-c", "acme.three", "--repeat", "3"}),
       {"acme.three", "acme.three", "acme.three"}},
      // Identity lines of the input are accepted on request, and ignored.
      {"printf 'xap-header\\n{\\nuid=FFFFFFFF\\nsource=fake.x.y\\nclass=acme.four\\n}\\n' | " +
           shellCommand({send, "-i", kInterface, "-u", "FF0000E1", "--ignore-identity", "-"}),
       {"acme.four"}},
  };
  for (const Row &r : rows) {
    const ChildResult result = runProgram({"/bin/sh", "-c", r.command});
    EXPECT_EQ(result.exitCode, 0) << r.command << result.output;
    for (const std::string &cls : r.classes) {
      std::string got;
      ASSERT_TRUE(receive(remote, &got, 3000)) << r.command;
      // The line ends on both sides make it a whole header line. As datagrams are taken one at a
      // time, this checks the order as well.
      EXPECT_NE(got.find("\nclass=" + cls + "\n"), std::string::npos) << got;
      if (cls == "acme.four") {
        EXPECT_NE(got.find("\nuid=FF0000E1\n"), std::string::npos) << got;
        EXPECT_EQ(got.find("fake"), std::string::npos) << got;
      }
    }
    std::string more;
    // Silence after the expected messages rules out an extra repeat and leaves the socket empty
    // for the next row.
    EXPECT_FALSE(receive(remote, &more, 200)) << r.command << "\n" << more;
  }
}

TEST_F(Tools, SendThatFailsEndsWith3AndStopsTheRepeats) {
  const int remote = remoteSocket(true);
  // Sends to the broadcast address are refused (EACCES) from now on.
  ASSERT_EQ(std::system("ip rule add pref 100 table local && ip rule del pref 0 && "
                        "ip rule add to 10.9.0.255 prohibit pref 10"),
            0);
  const ChildResult result = runProgram({builtProgram("xap-send"), "-i", kInterface,
                                         "-c", "acme.x", "--repeat", "3"});
  EXPECT_EQ(result.exitCode, 3) << result.output;
  EXPECT_NE(result.output.find("] Tx xAP packet\n"), std::string::npos) << result.output;
  // First and last occurrence at the same place means there is exactly one.
  EXPECT_EQ(result.output.find("] Tx xAP packet\n"), result.output.rfind("] Tx xAP packet\n"))
      << "one failed send, no repeats";
  std::string got;
  EXPECT_FALSE(receive(remote, &got, 300)) << got;
}

// The example of xap-send's usage text, run by the shell as written (with
// -i) behind the hub: the example lamp takes it, refusing nothing.
TEST_F(Tools, SendUsageExampleIsTakenByTheExampleLamp) {
  startHub();
  const int remote = remoteSocket(true);
  const std::string send = builtProgram("xap-send");
  const ChildResult usage = runProgram({send, "--help"});
  const std::string marker = "\nExample:\n  xap-send ";
  const size_t at = usage.output.find(marker);
  ASSERT_NE(at, std::string::npos) << usage.output;
  const size_t from = at + marker.size();
  const std::string example =
      usage.output.substr(from, usage.output.find('\n', from) - from);
  Process lamp(
      {builtProgram("xap-example-lamp"), "-i", kInterface, dir.path("none.ini")});
  // Its two endpoints announced, and its heartbeat (sent in the same pass,
  // after the infos) known to the hub, which relays to it from now on.
  std::string got;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(receiveHolding(remote, "class=xAPBSC.info", &got)) << lamp.output();
  ASSERT_TRUE(hub->waitFor("Connected port 3640")) << hub->output();
  const ChildResult sent =
      runProgram({"/bin/sh", "-c", shellCommand({send, "-i", kInterface}) + example});
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  EXPECT_TRUE(lamp.waitFor("light: on at 50%\nswitch: on\n")) << lamp.output();
  EXPECT_EQ(lamp.count("[wrn]"), 0u) << lamp.output();
}

// ---------------------------------------------------------------------------
// Every program: --version, and an interface without an address.

// --version and -V print the program's name and version and end with 0
// before anything touches the network: port 3639, held here, stays
// quiet, and the hub does not say it found the port taken.
TEST_F(Tools, VersionOfEveryProgramIsPrintedBeforeAnyNetwork) {
  const int port = udpSocket(true);
  fds.push_back(port);
  ASSERT_TRUE(bindTo(port, "0.0.0.0", XAP_PORT));
  for (const char *program : {"xap-hub", "xap-send", "xap-listen", "xap-example-lamp"}) {
    for (const char *option : {"--version", "-V"}) {
      const std::vector<std::string> argv{
          builtProgram(program), "-i", kInterface, "-d", "7", option};
      const ChildResult version = runProgram(argv);
      EXPECT_EQ(version.exitCode, 0) << shellCommand(argv) << version.output;
      std::string expected = std::string(program) + " " + XAP_VERSION + "\n";
      // The hub's banner comes before its options are read.
      if (std::string(program) == "xap-hub")
        expected = version.output.substr(0, version.output.find("\n\n") + 2) + expected;
      EXPECT_EQ(version.output, expected) << shellCommand(argv);
    }
  }
  std::string got;
  EXPECT_FALSE(receive(port, &got, 100)) << got;
}

TEST_F(Tools, InterfaceHintsOfEveryProgram) {
  ASSERT_EQ(std::system("ip link add vx type veth peer name vy && ip link set vx up"), 0);
  for (const char *program : {"xap-hub", "xap-send", "xap-listen"}) {
    for (const char *interface : {"nosuch0", "vx"}) {
      std::vector<std::string> argv{builtProgram(program), "-i", interface};
      if (std::string(program) == "xap-send") argv.insert(argv.end(), {"-c", "a.b"});
      const ChildResult result = runProgram(argv);
      EXPECT_EQ(result.exitCode, 1) << program << " " << interface;
      EXPECT_NE(result.output.find(std::string("Unable to query capabilities of interface ") +
                                   interface + "\n"),
                std::string::npos)
          << result.output;
      EXPECT_NE(result.output.find("] Interfaces with an IPv4 address: lo, va\n"),
                std::string::npos)
          << result.output;
    }
  }
}

// ---------------------------------------------------------------------------
// Command lines. Inside the private network too: a tool that wrongly went
// on to start finds no interface but va, and nothing leaves the machine.

TEST(ToolArguments, BadArgumentsGiveStatus2AndAMessageOnStderr) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  TempDir dir;
  const std::string send = builtProgram("xap-send");
  const std::string listen = builtProgram("xap-listen");
  const std::string noClass = dir.file("noclass", "xap-header\n{\ntarget=a.b\n}\n");
  const std::string tooLong = dir.file(
      "long", "xap-header\n{\nclass=a.b\n}\nb\n{\nk=" + std::string(1500, 'v') + "\n}\n");
  const std::string identity =
      dir.file("identity", "xap-header\n{\nclass=a.b\nsource=x.y.z\n}\n");
  const std::string stray = dir.file("stray", "xap-header\n{\nclass=a.b\n}\n}\n");
  const std::string open = dir.file("open", "xap-header\n{\nclass=a.b\n}\nb\n{\nk=v\n");
  const std::string brace = dir.file("brace", "xap-header\nclass=a.b\n}\n");
  const std::string outside = dir.file("outside", "xap-header\n{\nclass=a.b\n}\nk=v\n");
  const std::string secondBad =
      dir.file("second", "xap-header\n{\nclass=a.b\n}\n\nb\n{\nk=v\n}\n");
  struct Row {
    std::vector<std::string> argv;
    std::string stdinPath;
    std::string message;  // part of the standard error expected
  } rows[] = {
      {{send}, "", "xap-send: a class (-c CLASS) is required"},
      {{send, "-b", "blk", "k=v"}, "", "xap-send: a class (-c CLASS) is required"},
      {{send, "-c"}, "", "option requires an argument"},
      {{send, "--bogus"}, "", "unrecognized option"},
      {{send, "-c", "a.b", "k=v"}, "", "'k=v' comes before any -b BLOCK"},
      {{send, "-c", "a.b", "-b", "blk", "novalue"}, "", "KEY=VALUE expected"},
      {{send, "-c", "a.b", "-b", "blk", "=v"}, "", "bad key in '=v'"},
      {{send, "-c", "a.b", "-b", "blk", "k="}, "", "the value of k ''"},
      {{send, "-c", "a.b", "-b", "blk", "k= v"}, "", "the value of k ' v'"},
      {{send, "-c", "a.b", "-b", "blk", "k=a\nb"}, "", "control characters"},
      {{send, "-c", "a.b", "-b", "b{"}, "", "bad block name 'b{'"},
      {{send, "-c", "a.b", "-b", "XAP-Header"}, "", "not from -b xap-header"},
      {{send, "-c", ""}, "", "the class ''"},
      {{send, "-c", "a.b", "-u", "FF12340"}, "", "the UID 'FF12340' must be 8"},
      {{send, "-c", "a.b", "-u", "FF 23400"}, "", "the UID 'FF 23400' must be 8"},
      {{send, "-c", "a.b", "-d", "8"}, "", "log level '8' is not 0 to 7"},
      {{send, "-c", "a.b", "-d", "x"}, "", "log level 'x' is not 0 to 7"},
      {{send, "-c", "a.b", "-i", std::string(16, 'i')}, "", "bad interface name"},
      {{send, "-c", "a.b", "-f", "x.ini", "-u", "FF123400"}, "", "drop -u and -s"},
      {{send, "-c", "a.b", "-"}, "", "cannot be combined with -c, -t or -b"},
      {{send, "-"}, noClass, "standard input: no class in an xap-header block"},
      {{send, "-"}, "", "standard input: no class"},
      {{send, "--stdin"}, tooLong, "standard input holds more than 1499 bytes"},
      {{send, "-c", "a.b", "-b", "b", "k=" + std::string(1500, 'v')},
       "",
       "the message of the arguments holds more than 1499 bytes"},
      // Strict input: every line checked, every message before the first
      // is sent.
      {{send, "-"}, identity, "standard input line 4: the header's source is the tool's own"},
      {{send, "-"}, stray, "standard input line 5: bad block name '}'"},
      {{send, "-"}, open, "standard input line 7: block b is not closed"},
      {{send, "-"}, brace, "standard input line 2: '{' expected after xap-header"},
      {{send, "-"}, outside, "standard input line 5: 'k=v' outside a block"},
      {{send, "--file", secondBad}, "", ", message 2: no class in an xap-header block"},
      {{send, "--file", dir.path("none")}, "", "No such file or directory"},
      {{send, "--file", secondBad, "-"}, "", "exclude each other"},
      {{send, "-c", "a.b", "--repeat", "0"}, "", "repeat count '0' is not 1 to"},
      {{send, "-c", "a.b", "--repeat-delay", "-1"}, "", "repeat delay '-1' is not"},
      // Short enough to read, too long once completed: refused after start-up.
      {{send, "-i", kInterface, "-s", "a.b.c", "-c", "a.b", "-b", "b",
        "k=" + std::string(1450, 'v')},
       "", "the message would be 1521 bytes long, at most 1499 fit"},
      {{listen, "extra"}, "", "xap-listen: unexpected argument 'extra'"},
      {{listen, "-c"}, "", "option requires an argument"},
      {{listen, "-q"}, "", "invalid option"},
      {{listen, "-F", "xml"}, "", "format 'xml' is not raw, line or json"},
      {{listen, "-C", "0"}, "", "count '0' is not 1 to"},
      {{listen, "-W", "x"}, "", "timeout 'x' is not 1 to"},
      {{listen, "-x", "a b"}, "", "the exclude pattern 'a b'"},
      {{listen, "-c", "a b"}, "", "the class pattern 'a b'"},
      {{listen, "-t", ""}, "", "the target address ''"},
      {{listen, "-u", "FF1234000"}, "", "the UID 'FF1234000' must be 8"},
      {{listen, "-d", "-1"}, "", "log level '-1' is not 0 to 7"},
      {{listen, "-f", "x.ini", "-a", "a.b.c"}, "", "drop -u and -a"},
      {{listen, "-f", ""}, "", "empty INI file name"},
  };
  for (const Row &r : rows) {
    const ChildResult result = runForStderr(r.argv, r.stdinPath);
    std::string shown;
    for (size_t i = 1; i < r.argv.size(); ++i) shown += r.argv[i].substr(0, 20) + " ";
    EXPECT_EQ(result.exitCode, 2) << shown << "\n" << result.output;
    EXPECT_NE(result.output.find(r.message), std::string::npos)
        << shown << "\n" << result.output;
    EXPECT_NE(result.output.find("--help"), std::string::npos) << shown;
  }
}

TEST(ToolArguments, HelpPrintsUsageAndExits0) {
  PrivateNetwork net;
  XAPTEST_NEED_NETWORK(net);
  for (const char *tool : {"xap-send", "xap-listen"}) {
    for (const char *option : {"-h", "--help"}) {
      const ChildResult result = runProgram({builtProgram(tool), option});
      EXPECT_EQ(result.exitCode, 0) << tool << " " << option;
      // Searching backwards from position 0 can match only at the very start, so nothing may come
      // before the usage line.
      EXPECT_EQ(result.output.rfind(std::string("Usage: ") + tool + " [options]", 0),
                0u)
          << result.output;
      EXPECT_NE(result.output.find("--interface IF"), std::string::npos);
    }
  }
}

}  // namespace
