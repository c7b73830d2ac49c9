// The tree below --root: links are followed within it and never out of
// it, and only regular files of a page at most are read.
#include "sensor_tree.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

using xapsensors::Tree;
using xapsensorstest::SensorTree;
using Status = Tree::Status;

TEST(SensorFiles, AreReadThroughLinksThatStayInTheRoot) {
  SensorTree tree;
  tree.zone(0, "cpu-thermal", "41500\n");
  // An absolute link names a place below the root, as the root were "/".
  tree.link("sys/class/hwmon/hwmon0", "/sys/devices/platform/hwmon0");
  tree.file("sys/devices/platform/hwmon0/name", "chip\n");
  // Outside the root: "../" at the root stays at the root, and an
  // absolute link does not reach the host's files.
  tree.dir().file("secret", "12345\n");
  tree.link("up", "../../secret");
  tree.link("absolute", tree.dir().path("secret"));
  tree.link("loop", "loop");
  tree.file("big", std::string(Tree::kMaxFile + 1, '1'));
  tree.file("page", std::string(Tree::kMaxFile, '1'));
  ASSERT_EQ(mkfifo((tree.root() + "/fifo").c_str(), 0600), 0);

  const Tree files(tree.root());
  ASSERT_TRUE(files.ok());
  const struct {
    const char *path;
    Status status;
    const char *text;
  } cases[] = {
      {"sys/class/thermal/thermal_zone0/temp", Status::Ok, "41500\n"},
      {"/sys/class/thermal/thermal_zone0/../thermal_zone0/type", Status::Ok,
       "cpu-thermal\n"},
      {"sys/class/hwmon/hwmon0/name", Status::Ok, "chip\n"},
      {"up", Status::Missing, ""},
      {"../../secret", Status::Missing, ""},
      {"absolute", Status::Missing, ""},
      {"loop", Status::Failed, ""},
      {"big", Status::TooLong, ""},
      {"fifo", Status::NotRegular, ""},  // read without waiting for a writer
      {"sys/class/thermal", Status::NotRegular, ""},
      {"sys/class/thermal/thermal_zone0/temp/more", Status::Missing, ""},
  };
  for (const auto &c : cases) {
    const Tree::Read read = files.read(c.path);
    EXPECT_EQ(read.status, c.status) << c.path;
    EXPECT_EQ(read.text, c.text) << c.path;
  }
  EXPECT_EQ(files.read("page").text.size(), Tree::kMaxFile);
  EXPECT_EQ(files.resolved("sys/class/thermal/thermal_zone0"),
            "sys/devices/virtual/thermal/thermal_zone0");
  EXPECT_EQ(files.resolved("up"), "");
  EXPECT_EQ(files.list("sys/class"), (std::vector<std::string>{"hwmon", "thermal"}));
  EXPECT_TRUE(files.list("sys/none").empty());
  EXPECT_TRUE(files.list("big").empty());
}

TEST(SensorFiles, NeedARootThatIsADirectory) {
  SensorTree tree;
  tree.file("file", "1\n");
  EXPECT_FALSE(Tree(tree.root() + "/file").ok());
  EXPECT_FALSE(Tree(tree.root() + "/none").ok());
}

// A directory of more names than one call returns: a change among the
// last ones is seen, as one among the first.
TEST(SensorFiles, NamesOfALargeDirectoryAreAllHashed) {
  SensorTree tree;
  const std::string dir = tree.root() + "/many";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 200; ++i)
    xaptest::writeFile(dir + "/" + std::string(150, 'n') + std::to_string(i), "");
  const Tree files(tree.root());
  const xap::Descriptor fd = files.openListing("many");
  ASSERT_GE(fd.get(), 0);
  const std::uint64_t before = Tree::names(fd.get());
  EXPECT_EQ(Tree::names(fd.get()), before);
  // The name the kernel lists last (its order is not the order made) is
  // read by a later call than the first: its removal is seen.
  std::string last;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    last = entry.path().string();
  std::filesystem::remove(last);
  EXPECT_NE(Tree::names(fd.get()), before);
}

}  // namespace
