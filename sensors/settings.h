// xap-sensors' settings: defaults, then its INI file, then the command
// line, each later one winning.
#pragma once

#include "board.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace xapsensors {

// A group's settings: [GROUP] enabled=, interval=, threshold= in the INI
// file, --set GROUP.KEY=VALUE on the command line. The threshold is in
// thousandths of the group's unit (of its shares, for memory and disk).
struct GroupSettings {
  bool enabled = true;
  int interval = 30;           // seconds between two reads, 1 to 3600
  std::int64_t threshold = 0;  // an event when a value moves by more
};

// The defaults, for a Raspberry Pi: what moves every second (CPU use,
// traffic) read often, disks and the boot time seldom.
std::array<GroupSettings, kGroupCount> defaultGroups();

struct Settings {
  std::string root = "/";  // --root, root=
  // By GroupId. The temperatures' interval and threshold are also
  // --interval and --threshold, and interval= and threshold= of
  // [xap-sensors].
  std::array<GroupSettings, kGroupCount> groups = defaultGroups();
  std::vector<std::string> mounts;  // disk.mounts: measured besides the block devices
  std::vector<std::string>
      interfaces;          // network.interfaces: read besides the physical ones
  std::string configFile;  // -c
  std::string uid;         // -u: 8 characters; else from the INI file
  std::string interfaceName = "eth0";
};

// Reads the command line and the INI file it names. Bad arguments print
// a line on standard error and end the process with status 2; an INI file
// that cannot be read, or holds a bad value, is logged at err and ends it
// with status 1; -h prints the usage and ends it with status 0, -V the
// version.
Settings readSettings(int argc, char *argv[]);

// A number of degrees as people write them, "0.5", "2", "0.125": digits,
// at most three decimals, from 0 to 100; true and *millidegrees set,
// else false and it is left alone.
bool parseDegrees(const char *text, long *millidegrees);
// As parseDegrees, any amount from 0 to max thousandths.
bool parseAmount(const char *text, long max, long *milli);

// Sets one group's setting from its text, as in --set GROUP.KEY=VALUE or
// [GROUP] KEY=VALUE: enabled (yes, no, on, off, true, false, 1, 0),
// interval (1 to 3600), threshold (parseAmount, up to 1000000), and
// disk's mounts and network's interfaces (blank-separated, at most 16,
// mount points absolute). False, with why, for anything else.
bool setGroup(Settings *settings, const std::string &group, const std::string &key,
              const std::string &value, std::string *why);

// The name and the BSC ID that the INI file gives the sensor of this
// default name, in its section [sensor:NAME] (name=, id= of two
// hexadecimal digits, 01 to FF): the name as endpointName makes it, "" and
// 0 for what the file does not give. A bad id= is logged at wrn, once per
// call, and taken as none.
struct Renamed {
  std::string name;
  int id = 0;
};
Renamed renamed(const std::string &configFile, const std::string &defaultName);

}  // namespace xapsensors
