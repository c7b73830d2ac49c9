// xap-sensors' settings: the threshold's reader, and the command line and
// INI file refused as the real program refuses them. These paths end
// before it touches the network; they run in a private network all the
// same, so that a program that wrongly went on to start reaches nothing.
#include "sensor_tree.h"
#include "settings.h"
#include "support/child.h"
#include "support/netns.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace xapsensors;

// Tries parseDegrees on a table of texts, then runs the built xap-sensors as a child process, with
// its arguments and files prepared in the fixture's temporary directory. A refusal is judged by
// the exit status together with a piece of the output. The last two tests let the program run on a
// made-up root, wait for what it prints, and end it with SIGTERM, expecting 0.
TEST(SensorSettings, ThresholdsAreDegreesWithAtMostThreeDecimals) {
  const struct {
    const char *text;
    long milli;  // LONG_MIN: refused
  } cases[] = {
      {"0.5", 500},     {"2", 2000},        {"0.125", 125},     {"0", 0},
      {"100", 100000},  {"0.", LONG_MIN},   {".5", LONG_MIN},   {"0.1234", LONG_MIN},
      {"-1", LONG_MIN}, {"+1", LONG_MIN},   {"1e1", LONG_MIN},  {"100.001", LONG_MIN},
      {"", LONG_MIN},   {"0.5 ", LONG_MIN}, {"0.-5", LONG_MIN}, {"nan", LONG_MIN},
  };
  for (const auto &c : cases) {
    // Starts at the table's mark for a refusal, so the second check also shows that a refused text
    // leaves the caller's value untouched. 100 degrees is the highest value taken here: "100"
    // gives 100000, "100.001" is refused.
    long milli = LONG_MIN;
    EXPECT_EQ(parseDegrees(c.text, &milli), c.milli != LONG_MIN) << '"' << c.text << '"';
    EXPECT_EQ(milli, c.milli) << '"' << c.text << '"';
  }
}

// GoogleTest builds a new fixture object for each test, so no test sees another's network or
// files.
class SensorCommandLine : public ::testing::Test {
 protected:
  void SetUp() override { XAPTEST_NEED_NETWORK(net); }
  xaptest::PrivateNetwork net;
  xaptest::TempDir dir;
};

TEST_F(SensorCommandLine, BadArgumentsAndSettingsEndItBeforeItStarts) {
  // Serves two rows: alone its interval is refused with status 1, but together with -u the clash
  // of options is reported instead, with status 2.
  const std::string ini = dir.file("bad.ini", "[xap-sensors]\ninterval=10s\n");
  const std::string threshold =
      dir.file("threshold.ini", "[xap-sensors]\nthreshold=1e3\n");
  const std::string group = dir.file("group.ini", "[disk]\nmounts=/srv data\n");
  const std::string enabled = dir.file("enabled.ini", "[power]\nenabled=maybe\n");
  // In these rows status 2 goes with a command line refused for what it says, and 1 with a file or
  // directory that can't be read or holds a bad value.
  const struct {
    std::vector<std::string> args;
    int status;
    // Only a part of the output, so a message that goes on with a temporary path is cut off before
    // it, after "in ".
    const char *says;
  } rows[] = {
      {{"--interval", "0"}, 2, "interval '0' is not 1 to 3600"},
      {{"--interval", "30x"}, 2, "interval '30x' is not 1 to 3600"},
      {{"--threshold", "0.0001"}, 2, "threshold '0.0001' is not a number of degrees"},
      {{"-u", "FFE40101"}, 2, "must end in 00"},
      {{"-c", ini, "-u", "FFE40100"}, 2, "-c takes the identity from the file; drop -u"},
      {{"extra"}, 2, "unexpected 'extra'"},
      {{"--set", "cpu.interval=0"}, 2, "--set 'cpu.interval=0': interval is 1 to 3600"},
      {{"--set", "gpu.enabled=no"}, 2, "--set 'gpu.enabled=no': no group gpu"},
      {{"--set", "cpu.mounts=/srv"}, 2, "no setting cpu.mounts"},
      {{"--set", "network.threshold=-1"}, 2, "threshold is a number of at most three"},
      {{"--set", "cpu=off"}, 2, "--set 'cpu=off': not GROUP.KEY=VALUE"},
      {{"-c", group}, 1, "Bad disk.mounts '/srv data' in "},
      {{"-c", enabled}, 1, "Bad power.enabled 'maybe' in "},
      {{"--root", ""}, 2, "empty root directory"},
      {{"-c", ini}, 1, "Bad interval '10s' in "},
      {{"-c", threshold}, 1, "Bad threshold '1e3' in "},
      {{"-c", dir.path("none.ini")}, 1, "Cannot read the settings file"},
      {{"--root", dir.path("none")}, 1, "Cannot open the root directory"},
  };
  for (const auto &row : rows) {
    std::vector<std::string> argv{xaptest::builtProgram("xap-sensors"), "-i",
                                  xaptest::kInterface};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const xaptest::ChildResult result = xaptest::runProgram(argv);
    EXPECT_EQ(result.exitCode, row.status) << result.output;
    EXPECT_NE(result.output.find(row.says), std::string::npos) << result.output;
  }
  const xaptest::ChildResult help =
      xaptest::runProgram({xaptest::builtProgram("xap-sensors"), "-h"});
  EXPECT_EQ(help.exitCode, 0);
  // With a start position of 0, rfind can match only at the very beginning, so nothing may be
  // printed before the usage.
  EXPECT_EQ(help.output.rfind("Usage: xap-sensors [options]\n", 0), 0u) << help.output;
}

// A root without sensors is told once, and the device runs on.
TEST_F(SensorCommandLine, NoSensorsIsToldOnceAndTheDeviceRuns) {
  // The root has to exist, since a missing one ends the program with status 1, as the table above
  // expects.
  std::filesystem::create_directories(dir.path("root/sys/class/thermal"));
  xaptest::Process sensors({xaptest::builtProgram("xap-sensors"), "-i",
                            xaptest::kInterface, "-d", "4", "--root", dir.path("root"),
                            "--interval", "1"});
  EXPECT_TRUE(sensors.waitFor("No sensors found below " + dir.path("root") +
                              "; looking again every 1 s\n"))
      << sensors.output();
  EXPECT_EQ(sensors.signal(SIGTERM), 0) << sensors.output();
  // Counted after the program was told to end, so that repeats from later looks count too.
  EXPECT_EQ(sensors.count("No sensors found"), 1u) << sensors.output();
}

// What a board's values look like on the wire: each kind with its
// extension keys, as the runtime logs every message it sends at inf.
TEST_F(SensorCommandLine, EachKindOfValueGoesOutWithItsExtensionKeys) {
  xapsensorstest::SensorTree tree;
  xapsensorstest::raspberryPi4(tree);
  xaptest::Process sensors({xaptest::builtProgram("xap-sensors"), "-i",
                            xaptest::kInterface, "-d", "6", "--root", tree.root(),
                            "--set", "disk.enabled=no"});
  // Each block starts at the end of the endpoint's name and runs to the closing brace, so a
  // missing, extra or reordered key fails it. The values follow from the files of raspberryPi4:
  // 2913072 kB / 1024 = 2844.796875, cut to 2844.796, not rounded; 101.325 kPa is 1013.25 hPa;
  // 0.58 is the second figure of loadavg.
  const char *blocks[] = {
      ":memory.available\n}\ninput.state\n{\nState=ON\nText=2844.796\nUnit=MiB\n"
      "Kind=data_size\nCategory=diagnostic\nPrecision=0\n}\n",
      ":bme280.pressure\n}\ninput.state\n{\nState=ON\nText=1013.25\nUnit=hPa\n"
      "Kind=pressure\nPrecision=1\n}\n",
      ":load.5\n}\ninput.state\n{\nState=ON\nText=0.58\nKind=load\nCategory=diagnostic\n"
      "Precision=2\n}\n",
      ":power.under-voltage-since-boot\n}\ninput.state\n{\nState=ON\nKind=problem\n"
      "Category=diagnostic\n}\n",
      ":net.eth0.link\n}\ninput.state\n{\nState=ON\nKind=connectivity\n"
      "Category=diagnostic\n}\n",
      // A rate before its second sample.
      ":net.eth0.rx\n}\ninput.state\n{\nState=?\nText=?\nUnit=kB/s\nKind=data_rate\n"
      "Category=diagnostic\nPrecision=1\n}\n",
  };
  for (const char *block : blocks) EXPECT_TRUE(sensors.waitFor(block)) << block;
  const std::string &out = sensors.output();
  // The tree holds an uptime but no boot time, so the text isn't fixed here and only the lines
  // around it are compared.
  const size_t boot = out.find(":boot\n}\ninput.state\n{\nState=ON\nText=");
  // Has to stop the test, because the lines below use boot as a position.
  ASSERT_NE(boot, std::string::npos) << out;
  // The prefix searched for is 36 characters long, so boot + 38 lies within the value and the next
  // newline ends the Text line. The second 38 is the length of the expected tail and must change
  // with it.
  EXPECT_EQ(out.compare(out.find("\n", boot + 38), 38,
                        "\nKind=timestamp\nCategory=diagnostic\n}\n"),
            0)
      << out.substr(boot, 120);
  EXPECT_EQ(sensors.signal(SIGTERM), 0);
}

}  // namespace
