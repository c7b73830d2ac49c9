// Test support: run a function or a program in a child process and collect
// what it writes and how it ends.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace xaptest {

struct ChildResult {
  int exitCode = -1;    // exit status, or -1 when killed by a signal
  int signal = 0;       // the signal that ended it, or 0
  std::string output;   // standard output and standard error, interleaved
};

// Runs fn in a forked child whose stdout and stderr go to a pipe; the
// child exits with status 0 when fn returns. Waits at most timeoutMs,
// then kills it.
ChildResult runInChild(const std::function<void()> &fn, int timeoutMs = 10000);

// Replaces the process by the program argv[0] with its arguments (a name
// without a slash is looked up in PATH); on failure reports it on stderr
// and exits with status 127.
[[noreturn]] void execProgram(const std::vector<std::string> &argv);

// Runs a program with arguments the same way.
ChildResult runProgram(const std::vector<std::string> &argv,
                       int timeoutMs = 10000);

// Text in single quotes for /bin/sh, a quote in it written as '\''.
std::string shellQuote(const std::string &text);
// argv as a shell command line: each argument quoted, each followed by a
// blank.
std::string shellCommand(const std::vector<std::string> &argv);

}  // namespace xaptest
