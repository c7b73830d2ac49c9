// The board's temperature sensors as the kernel shows them: thermal
// zones, hwmon inputs and 1-Wire probes, found and read below a Tree's
// root.
//
//   sys/class/thermal/thermal_zoneN/temp     millidegrees; "type" names it
//   sys/class/hwmon/hwmonN/tempM_input       millidegrees; "name" names
//                                            the chip, "tempM_label" the input
//   sys/bus/w1/devices/FF-SERIAL/w1_slave    "... crc=NN YES" then "... t=M"
//                                            (or "temperature": millidegrees)
//
// A hwmon device that a thermal zone made for itself (it lies below the
// zone's directory) is the zone once more and is left out.
#pragma once

#include "tree.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace xapsensors {

enum class SensorType { Thermal, Hwmon, OneWire };

// One sensor found: the name its endpoint gets by default and the file
// that holds its value.
struct Sensor {
  std::string name;  // a valid sub-address: see endpointName
  SensorType type = SensorType::Thermal;
  std::string file;  // below the root
};

// Every sensor below the root now, thermal zones first, then hwmon
// inputs, then probes, each group in the order of its directory names;
// a name that repeats gets "-2", "-3", ... in that order. A hwmon
// input's name, its chip's and its label's, is at most 56 bytes, so that
// every name and its suffix fit a sub-address of 63. Logs nothing.
std::vector<Sensor> findSensors(const Tree &tree);

// A reading: a value in millidegrees, or why there is none.
struct Reading {
  bool ok = false;
  long millidegrees = 0;
  std::string problem;  // for the log, when not ok: "missing", "CRC check failed", ...
};

// Reads the sensor's file. Values are whole numbers of millidegrees as
// the kernel writes them (a line, nothing else); one that is not, or lies
// below absolute zero or above 1000 degrees, is no value. A probe whose
// CRC check failed, or that gives 85000 (the power-on value of a DS18B20,
// a conversion that did not happen), has none either.
Reading readSensor(const Tree &tree, const Sensor &sensor);
// The same for the file's text as read.
Reading readText(const Sensor &sensor, std::string_view text);

// The value of a w1_slave text: "crc=NN YES" ends its first line, and
// the line after it holds "t=VALUE" (parseMillidegrees) at its end, after
// a blank or at its start.
Reading readOneWire(std::string_view text);

// The one reader of a sensor file's value: a whole number of millidegrees
// in decimal, optionally negative, with at most one line break after it;
// no blanks, no sign "+", no other text. False, *value untouched, for
// anything else and for numbers beyond -273150 to 1000000.
bool parseMillidegrees(std::string_view text, long *value);

// Millidegrees as a BSC level: degrees with at most three decimals and
// no trailing zeros ("41.5", "-3.25", "21.125", "40", "-0.5").
std::string levelText(long millidegrees);

// A kernel label as a sub-address: letters lower-cased, letters, digits,
// "_" and "-" kept, any other run of bytes one "-", none at either end,
// at most 32 bytes; "sensor" when nothing is left.
std::string endpointName(std::string_view label);

// What the hwmon chips and IIO devices below the root share:
// a name file's first line ("" when it cannot be read);
std::string label(const Tree &tree, const std::string &path);
// the chip at dir (an entry of its class's directory) as a name: its
// "name" file, else the entry;
std::string chipName(const Tree &tree, const std::string &dir, const std::string &entry);
// the stems ("fan1", "temp2") of dir's KIND<N>_input files, by N;
std::map<long, std::string> chipInputs(const Tree &tree, const std::string &dir,
                                       std::string_view kind);
// an input's name: the chip's name and the input's label (or its file's
// stem), at most 56 bytes, so that every name and its suffix ("-2", an
// ID) fit a sub-address of 63.
std::string inputName(const std::string &chip, const std::string &input);

// A name or path from the tree as a log line shows it: bytes below 0x20,
// 0x7F and above escaped, at most 200 of them.
std::string escaped(std::string_view text);

}  // namespace xapsensors
