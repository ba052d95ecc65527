#include "prog/engine/startup/processTitle.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "prog/engine/startup/argStore.h"
#include "prog/engine/startup/forkedChild_test.h"
#include "testing/testUtil.h"

using startup_test::ChildChecks;
using startup_test::run_in_child;

namespace
{
// The argument array the system gave this test program: the C library hands it to the
// program's initialisers. The pointers are copied because the test framework later removes its
// own flags from the array; the strings stay where the system put them.
int real_argc = 0;
char **real_argv = nullptr;
void capture_real_args(int argc, char **argv, char **)
{
  real_argv = (char **)calloc(size_t(argc) + 1, sizeof(char *));
  if (!real_argv)
    return;
  memcpy(real_argv, argv, sizeof(char *) * size_t(argc));
  real_argc = argc;
}
__attribute__((section(".init_array"), used)) void (*capture_real_args_entry)(int, char **, char **) = capture_real_args;

// What the kernel shows as the command line, with the NULs that pad it to its old length cut off.
std::string proc_cmdline()
{
  std::string s = testutil::read_file("/proc/" + std::to_string(getpid()) + "/cmdline");
  while (!s.empty() && s.back() == '\0')
    s.pop_back();
  return s;
}

size_t arg_bytes(char **argv, int argc)
{
  return size_t(argv[argc - 1] + strlen(argv[argc - 1]) + 1 - argv[0]);
}
} // namespace

TEST(ProcessTitle, ShowsInProcCmdline)
{
  ASSERT_GT(real_argc, 0);
  ASSERT_EQ(proc_cmdline().substr(0, strlen(real_argv[0])), real_argv[0]);
  const std::string failures = run_in_child(
      [](ChildChecks &c)
      {
        const size_t argBytes = arg_bytes(real_argv, real_argc);
        ovs_init_argv(real_argc, real_argv);
        for (int i = 1; i < real_argc; i++)
          c.expect(*real_argv[i] == '\0', "argv[" + std::to_string(i) + "] empty");

        // Shorter than the old command line: the rest of it is zeroed.
        const std::string shortTitle = "sky";
        c.expect(ovs_set_process_title(shortTitle.c_str()) == int(shortTitle.size()), "short title length");
        c.expect(proc_cmdline() == shortTitle, "short title in cmdline: '" + proc_cmdline() + "'");
        c.expect(ovs_get_process_title() == shortTitle, "short title read back");

        // Longer than the arguments: runs on over the (copied) environment strings.
        const std::string longTitle = std::string(argBytes + 10, 'L') + " title";
        const int longLen = ovs_set_process_title(longTitle.c_str());
        const std::string shown = proc_cmdline();
        c.expect(ovs_get_process_title() == longTitle.substr(0, size_t(longLen)), "long title read back");
        c.expect(shown == longTitle.substr(0, size_t(longLen)),
                 "long title in cmdline (" + std::to_string(shown.size()) + " of " + std::to_string(longLen) + ")");

        // A shorter title after it leaves none of the longer one behind.
        ovs_set_process_title("again");
        c.expect(proc_cmdline() == "again", "shorter title replaces the longer: '" + proc_cmdline() + "'");

        // Longer than the whole area: cut, the area's last byte still the terminator.
        const std::string huge(1 << 20, 'H');
        const int cut = ovs_set_process_title(huge.c_str());
        c.expect(cut > int(argBytes) && cut < int(huge.size()), "huge title cut to the area");
        c.expect(strlen(ovs_get_process_title()) == size_t(cut), "cut title terminated");
        c.expect(proc_cmdline() == huge.substr(0, size_t(cut)), "cut title in cmdline");
      });
  EXPECT_EQ(failures, "");
}

TEST(ProcessTitle, AreaSpansContiguousStringsOnly)
{
  // args "ab", "cd" back to back; an environment whose first string follows them directly,
  // whose second does not.
  char block[] = "ab\0cd\0E=1\0F=2\0";
  char elsewhere[] = "G=3";
  char *argv[] = {block, block + 3, nullptr};
  char *envp[] = {block + 6, elsewhere, nullptr};
  process_title_take_area(2, argv, envp);
  EXPECT_EQ(argv[0], block);
  EXPECT_EQ(argv[1], block + 9); // the area's final NUL, after "E=1"
  EXPECT_STREQ(argv[1], "");

  EXPECT_EQ(ovs_set_process_title("12345678901234"), 9); // the area is 10 bytes with its final NUL
  EXPECT_EQ(std::string(block, 10), std::string("123456789\0", 10));
  EXPECT_STREQ(elsewhere, "G=3");
  EXPECT_EQ(block[10], 'F');

  EXPECT_EQ(ovs_set_process_title("xy"), 2);
  EXPECT_EQ(std::string(block, 10), std::string("xy\0\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(ovs_set_process_title(nullptr), 0);
  EXPECT_STREQ(ovs_get_process_title(), "");
}

TEST(ProcessTitle, GapAfterAnArgumentStopsTheArea)
{
  char first[] = "prog\0";
  char second[] = "-x";
  char *argv[] = {first, second, nullptr};
  char env[] = "A=1";
  char *envp[] = {env, nullptr};
  process_title_take_area(2, argv, envp);
  EXPECT_EQ(argv[1], first + 4);
  EXPECT_EQ(ovs_set_process_title("longer"), 4);
  EXPECT_STREQ(first, "long");
  EXPECT_STREQ(second, "-x");
  EXPECT_STREQ(env, "A=1");
}

TEST(ProcessTitle, FirstTitleWipesTheOriginalStrings)
{
  char block[] = "prog\0-a\0-b";
  char *argv[] = {block, block + 5, block + 8, nullptr};
  process_title_take_area(3, argv, nullptr);
  EXPECT_EQ(ovs_set_process_title("p"), 1);
  EXPECT_EQ(std::string(block, sizeof(block)), std::string("p\0\0\0\0\0\0\0\0\0\0", sizeof(block)));
}
