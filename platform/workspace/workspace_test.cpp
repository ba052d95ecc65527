#include "platform/workspace/workspace.h"

#include "testing/testUtil.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace
{
// Waits for a started program's end without taking its exit status from the
// workspace's waiter: a process descriptor becomes readable when the process ends.
void waitForEnd(int pid)
{
  const int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0)
    return; // already ended and collected
  pollfd ready = {fd, POLLIN, 0};
  while (poll(&ready, 1, 30000) < 0 && errno == EINTR)
  {
  }
  close(fd);
}

// What a program started by `start` (which answers the child's id, or -1) writes to
// its standard output, which is `path` while it starts.
template <typename Start> std::string outputOf(const std::string &path, Start start)
{
  fflush(stdout);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int saved = dup(STDOUT_FILENO);
  dup2(file, STDOUT_FILENO);
  const int pid = start();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);
  if (pid <= 0)
    return "";
  waitForEnd(pid);
  return testutil::read_file(path);
}

// The C library's own start of the same argument vector: 0 or its errno value.
int posixSpawn(const std::vector<std::string> &argv, pid_t *pid)
{
  std::vector<char *> args;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  return posix_spawn(pid, args[0], nullptr, nullptr, args.data(), environ);
}

void handler(int) {}

// A bit of a /proc/<pid>/status signal line ("SigIgn:\t0000000000000200\n").
bool hasSignal(const std::string &status, const std::string &line, int sig)
{
  const size_t at = status.find(line + ":\t");
  if (at == std::string::npos)
    return false;
  const unsigned long long bits = strtoull(status.c_str() + at + line.size() + 2, nullptr, 16);
  return (bits >> (sig - 1)) & 1;
}
} // namespace

// A started program ignores what we ignore, has every signal we handle at its default,
// keeps our signal mask, and has the C library's reserved signals as posix_spawn
// leaves them; it reads its own state, and posix_spawn's child is the oracle.
TEST(Workspace, StartedProgramsInheritTheSignalStateOfPosixSpawn)
{
  testutil::TempDir dir;
  struct sigaction ignore = {}, handle = {}, oldUsr1 = {}, oldUsr2 = {};
  ignore.sa_handler = SIG_IGN;
  handle.sa_handler = handler;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &oldUsr1), 0);
  ASSERT_EQ(sigaction(SIGUSR2, &handle, &oldUsr2), 0);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGWINCH);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

  const std::vector<std::string> argv = {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  int err = -1;
  const std::string status = outputOf(dir.file("ours"),
                                      [&]
                                      {
                                        int pid = 0;
                                        err = workspace_spawn(argv[0].c_str(), argv, {}, &pid);
                                        return err == 0 ? pid : -1;
                                      });
  const std::string oracle = outputOf(dir.file("oracle"),
                                      [&]
                                      {
                                        pid_t pid = -1;
                                        return posixSpawn(argv, &pid) == 0 ? int(pid) : -1;
                                      });

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  sigaction(SIGUSR2, &oldUsr2, nullptr);

  ASSERT_EQ(err, 0);
  EXPECT_EQ(status, oracle);
  EXPECT_TRUE(hasSignal(status, "SigIgn", SIGUSR1)) << status;
  EXPECT_FALSE(hasSignal(status, "SigIgn", SIGUSR2)) << status;
  EXPECT_TRUE(hasSignal(status, "SigBlk", SIGWINCH)) << status;
  EXPECT_FALSE(hasSignal(status, "SigBlk", SIGUSR1)) << status;
}

TEST(Workspace, StartedProgramsGetTheirArgumentsWholeAndOurEnvironmentWithTheExtraEntries)
{
  testutil::TempDir dir;
  setenv("WORKSPACE_TEST_KEPT", "kept", 1);
  setenv("WORKSPACE_TEST_REPLACED", "old", 1);
  const std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "printf '%s|' \"$0\" \"$1\" \"$WORKSPACE_TEST_KEPT\" \"$WORKSPACE_TEST_REPLACED\" "
                                         "\"$WORKSPACE_TEST_ADDED\"",
                                         "one arg", ""};
  int err = -1;
  const std::string out = outputOf(
      dir.file("out"),
      [&]
      {
        int pid = 0;
        err = workspace_spawn(argv[0].c_str(), argv, {"WORKSPACE_TEST_REPLACED=new value", "WORKSPACE_TEST_ADDED=added"}, &pid);
        return err == 0 ? pid : -1;
      });
  unsetenv("WORKSPACE_TEST_KEPT");
  unsetenv("WORKSPACE_TEST_REPLACED");
  ASSERT_EQ(err, 0);
  EXPECT_EQ(out, "one arg||kept|new value|added|");
}

// A start that fails is an errno value, the one posix_spawn gives, for both ways of
// starting a program by its path.
TEST(Workspace, AProgramThatCannotStartIsTheErrorOfPosixSpawn)
{
  testutil::TempDir dir;
  const std::string text = dir.file("text"), notExecutable = dir.file("not executable");
  ASSERT_TRUE(testutil::write_file(text, "plain text, no interpreter line"));
  ASSERT_EQ(chmod(text.c_str(), 0755), 0);
  ASSERT_TRUE(testutil::write_file(notExecutable, "#!/bin/sh\n"));
  ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
  const struct
  {
    std::string program;
    int error;
  } cases[] = {
      {dir.file("missing"), ENOENT},     {text, ENOEXEC}, {notExecutable, EACCES}, {dir.path(), EACCES},
      {text + "/below a file", ENOTDIR},
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.program);
    pid_t oracle = -1;
    EXPECT_EQ(posixSpawn({c.program}, &oracle), c.error);
    int pid = -1;
    EXPECT_EQ(workspace_spawn(c.program.c_str(), {c.program}, {}, &pid), c.error);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(workspace_launch_program(c.program.c_str(), nullptr, 0), c.error);
  }
}
