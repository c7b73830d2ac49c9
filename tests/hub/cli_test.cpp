// The hub's command line, run as the real program: these paths end before
// the hub touches the network, and they run in a private network all the
// same, so that a hub that wrongly went on to start reaches nothing.
#include "support/child.h"
#include "support/netns.h"

#include <gtest/gtest.h>

#include <string>

using xaptest::builtProgram;
using xaptest::runProgram;

namespace {

const std::string kBannerEnd = "\n\n";

std::string usage(const std::string &program, const std::string &ifname) {
  return program + ": [options]\n" + "  -i, --interface IF     Default " + ifname +
         "\n  -d, --debug            0-7\n  -h, --help\n  -V, --version\n" +
         "  -w, --wait             Wait for the interface's IPv4 address\n"
         "      --state FILE       Keep the registry in FILE across restarts\n"
         "      --receive-buffer BYTES  Receive buffer of port 3639\n"
         "      --interface-only   Relay only what arrives on IF\n";
}

// Skips through the first blank line. Output without one is returned whole, so a failed comparison
// shows what was printed.
std::string afterBanner(const std::string &out) {
  const size_t at = out.find(kBannerEnd);
  return at == std::string::npos ? out : out.substr(at + 2);
}

class HubCommandLine : public ::testing::Test {
 protected:
  void SetUp() override { XAPTEST_NEED_NETWORK(net); }
  xaptest::PrivateNetwork net;
};

TEST_F(HubCommandLine, HelpPrintsBannerThenUsageAndExits1) {
  const std::string hub = builtProgram("xap-hub");
  struct Row {
    std::vector<std::string> args;
    std::string shown;
  } rows[] = {
      {{"-h"}, "eth0"},
      {{"--help"}, "eth0"},
      {{"-i", "wlan0", "-h"}, "wlan0"},
      {{"-h", "-i", "wlan0"}, "eth0"},
      {{"-i", "a", "--interface=b", "-h"}, "b"},
      {{"-d", "-1", "--interface", "wlan1", "--help"}, "wlan1"},
  };
  for (const Row &r : rows) {
    std::vector<std::string> argv{hub};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const xaptest::ChildResult result = runProgram(argv);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output.rfind("xAP HUB\n", 0), 0u) << result.output;
    EXPECT_EQ(afterBanner(result.output), usage(hub, r.shown));
  }
}

TEST_F(HubCommandLine, UnknownOptionsAreReportedAndIgnored) {
  const std::string hub = builtProgram("xap-hub");
  const xaptest::ChildResult result =
      runProgram({hub, "--bogus", "stray", "-d", "-x", "-h"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("unrecognized option '--bogus'"),
            std::string::npos)
      << result.output;
  // -d took "-x" as its level; -h still shows the usage.
  EXPECT_NE(result.output.find(usage(hub, "eth0")), std::string::npos);
}

// A receive buffer that is not a whole number from 0 up is reported as an
// unknown option is, and reading goes on.
TEST_F(HubCommandLine, InvalidReceiveBufferIsReportedAndIgnored) {
  const std::string hub = builtProgram("xap-hub");
  for (const char *value : {"abc", "4096x", "-1", "", "99999999999"}) {
    const xaptest::ChildResult result =
        runProgram({hub, "--receive-buffer", value, "-h"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find(hub + ": invalid receive buffer '" + value +
                                 "', ignored\n"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(usage(hub, "eth0")), std::string::npos);
  }
  const xaptest::ChildResult good =
      runProgram({hub, "--receive-buffer", "0", "-h"});
  EXPECT_EQ(good.output.find("invalid"), std::string::npos) << good.output;
}

}  // namespace
