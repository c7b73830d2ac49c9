// Link mode's settings and filters, on one site: the real broker, hub and
// bridge in the private network of the bridge's tests.
#include "mqtt_fixture.h"

using namespace xapmqtttest;

namespace {

TEST_F(BridgeNet, LinkSettingsAreCheckedBeforeStarting) {
  struct Row {
    std::vector<std::string> args;
    std::string ini;  // section [xap-mqtt]; empty: no file
    int status;
    std::string says;
  } rows[] = {
      {{"--link", "--max-hops", "0"}, "", 2, "maximum hop count"},
      {{"--link", "--max-hops", "two"}, "", 2, "maximum hop count"},
      {{"--link", "--link-class", "a b"}, "", 2, "the pattern 'a b'"},
      {{}, "link=maybe\n", 1, "Bad link 'maybe'"},
      {{}, "link=yes\nmax_hops=100\n", 1, "Bad max_hops 100"},
  };
  for (const Row &row : rows) {
    std::vector<std::string> argv = {builtProgram("xap-mqtt"), "-i", kInterface};
    if (!row.ini.empty())
      argv.insert(argv.end(), {"-c", file("link.ini", "[xap-mqtt]\n" + row.ini)});
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const ChildResult result = runProgram(argv);
    EXPECT_EQ(result.exitCode, row.status) << shellCommand(argv) << result.output;
    EXPECT_NE(result.output.find(row.says), std::string::npos) << result.output;
  }
}

// Only what passes the patterns is published raw: the file's list of
// classes, and the command line's source pattern over the file's.
TEST_F(BridgeNet, LinkPublishesOnlyWhatPassesItsPatterns) {
  startBroker();
  startHub();
  const std::string ini = file("link.ini",
                               "[xap-mqtt]\nlink=yes\nmax_hops=2\n"
                               "link_class=test.one, test.two\nlink_source=acme.none.*\n");
  auto raw = subscribe(std::string(kBase) + "/raw");
  startBridge({"-c", ini, "--link-source", "acme.send.*"});
  EXPECT_TRUE(bridge->waitFor("Linking sites on xap/+/raw, at most 2 hops"));
  for (const char *cls : {"test.zero", "test.one", "test.two"})
    ASSERT_EQ(sendFromRemote({"-c", cls, "-b", "b", "k=v"}), 0);
  // A source of its own name that fails the pattern; a marker after it.
  ASSERT_EQ(sendFromRemote({"-s", "acme.other.remote", "-c", "test.one", "-b", "b", "k=v"}), 0);
  ASSERT_EQ(sendFromRemote({"-c", "test.two", "-b", "b", "k=end"}), 0);
  ASSERT_TRUE(raw->waitFor("k=end\n")) << raw->output();
  EXPECT_EQ(raw->count("\nclass=test.one\n"), 1u) << raw->output();
  EXPECT_EQ(raw->count("\nclass=test.two\n"), 2u) << raw->output();
  EXPECT_EQ(raw->count("test.zero"), 0u) << raw->output();
  EXPECT_EQ(raw->count("acme.other.remote"), 0u) << raw->output();
  EXPECT_EQ(raw->count("xap-hbeat"), 0u) << raw->output();
}

}  // namespace
