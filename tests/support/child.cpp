/*
 * Forks a child whose standard output and standard error share one pipe, while the parent reads
 * that pipe to its end and then reaps the child. runProgram takes the same path with a function
 * that never returns, since execProgram either replaces the child or exits with 127. One deadline
 * covers all the reads together instead of starting again with each.
 */
#include "support/child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace xaptest {

namespace {

ChildResult collect(pid_t pid, int fd, int timeoutMs) {
  ChildResult result;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace

ChildResult runInChild(const std::function<void()> &fn, int timeoutMs) {
  // Text still buffered here would be copied by fork and printed a second time when the child
  // flushes.
  std::fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    fn();
    std::fflush(nullptr);
    // _exit skips the atexit handlers and static destructors inherited from the parent, hence the
    // explicit flush before it.
    _exit(0);
  }
  // If the parent kept this write end, read would not see end of file when the child exits, and
  // collect would run to its deadline.
  close(fds[1]);
  return collect(pid, fds[0], timeoutMs);
}

void execProgram(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  std::perror("execvp");
  _exit(127);
}

ChildResult runProgram(const std::vector<std::string> &argv, int timeoutMs) {
  return runInChild([&argv] { execProgram(argv); }, timeoutMs);
}

std::string shellQuote(const std::string &text) {
  std::string quoted = "'";
  for (const char c : text)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string shellCommand(const std::vector<std::string> &argv) {
  std::string command;
  for (const std::string &arg : argv) command += shellQuote(arg) + " ";
  return command;
}

}  // namespace xaptest
