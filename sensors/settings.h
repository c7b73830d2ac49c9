// xap-sensors' settings: defaults, then its INI file, then the command
// line, each later one winning.
#pragma once

#include <string>

namespace xapsensors {

struct Settings {
  std::string root = "/";  // --root, root=
  int interval = 30;       // --interval, interval=: seconds between reads
  long threshold = 500;    // --threshold, threshold=: millidegrees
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
