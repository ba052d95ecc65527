// Test helper: runs a check in a forked child, for start-up steps that run once per process or
// change process-wide state (the environment, the argument memory).
#pragma once

#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace startup_test
{
// Collects failed checks of a child as text.
struct ChildChecks
{
  std::string failures;
  void expect(bool ok, const std::string &what)
  {
    if (!ok)
      failures += what + "\n";
  }
};

// Runs fn in a forked child and returns the failures it reported: "" when all passed.
inline std::string run_in_child(const std::function<void(ChildChecks &)> &fn)
{
  int fds[2];
  if (pipe(fds) != 0)
    return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0)
    return "fork failed";
  if (pid == 0)
  {
    close(fds[0]);
    ChildChecks checks;
    fn(checks);
    const std::string &out = checks.failures;
    for (size_t at = 0; at < out.size();)
    {
      const ssize_t n = write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0)
        break;
      at += size_t(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;)
    out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += "child did not exit cleanly (status " + std::to_string(status) + ")\n";
  return out;
}
} // namespace startup_test
