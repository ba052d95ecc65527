/*
 * Checks the process facts from the outside where it can: a child process reports its parent's id,
 * and forked children are ended or have their argument memory overwritten while the parent judges
 * them by exit status. The forks keep those destructive steps out of the test process.
 */
#include "prog/engine/osApiWrappers/processInfo.h"

#include "testing/testUtil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

TEST(ProcessInfo, ProcessIdIsTheParentSeenByAChild)
{
  testutil::ProcessResult r = testutil::run_python("import os; print(os.getppid())");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(std::stoi(r.out), get_process_id());
}

TEST(ProcessInfo, TerminateProcessEndsAtOnceWithTheCodeAndNoExitHandlers)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
  {
    close(fds[0]);
    // Static because atexit takes a plain function pointer, so the lambda cannot capture the
    // descriptor.
    static int fd = fds[1];
    atexit([] { (void)!write(fd, "x", 1); });
    terminate_process(42);
  }
  // The parent's write end must be closed too, or the read below would wait forever instead of
  // meeting the end of the pipe.
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  char c;
  EXPECT_EQ(read(fds[0], &c, 1), 0) << "an exit handler ran";
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST(ProcessInfo, WindowAndInstanceHandlesAreNullUntilSet)
{
  EXPECT_EQ(get_main_window(), nullptr);
  EXPECT_EQ(get_app_instance_handle(), nullptr);
  int window, instance;
  set_main_window(&window);
  set_app_instance_handle(&instance);
  EXPECT_EQ(get_main_window(), &window);
  EXPECT_EQ(get_app_instance_handle(), &instance);
  // Puts the process-wide handles back to null for tests that run later.
  set_main_window(nullptr);
  set_app_instance_handle(nullptr);
  EXPECT_EQ(get_main_window(), nullptr);
}

TEST(ProcessInfo, ProcessNameSurvivesOverwrittenArgumentMemory)
{
  // A process title is written over the argument memory, where the C library's name lives.
  const std::string name = get_process_name();
  ASSERT_FALSE(name.empty());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
  {
    char *original = program_invocation_name;
    memset(original, 'X', strlen(original));
    // The child reports through its exit status: 0 when the name still equals the copy taken
    // before the overwrite.
    _exit(name == get_process_name() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
