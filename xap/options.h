// Private to the runtime and the hub: the options every xAP application
// reads (-i, -d, -h, -V), for simpleCommandLine and for a program's own
// reader that adds options of its own.
#pragma once

namespace xap {

// Acts on option c as simpleCommandLine does: -i replaces *interfaceName
// (only a copy made here for an earlier -i is released), -d sets the log
// threshold, -h prints the usage text with extraUsage's lines after it
// (null: none) and ends the process with status 1, -V prints the
// program's name (program without its folder) and the version and ends
// the process with status 0. Returns false, doing
// nothing, for any other option. An -i copy that cannot be made ends the
// process with status 1 after a crt line.
bool commonOption(int c, const char *argument, const char *program,
                  char **interfaceName, void (*extraUsage)());

}  // namespace xap
