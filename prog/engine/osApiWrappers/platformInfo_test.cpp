/*
 * Checks the fixed platform answers, the host processor name against Python's view of the machine,
 * and both lookup tables. The expected names are written out again here, so a reordered or
 * inserted table entry shows up as a failure.
 */
#include "prog/engine/osApiWrappers/platformInfo.h"

#include "testing/testUtil.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string>

TEST(PlatformInfo, ReportsTheTargetPlatform)
{
  EXPECT_STREQ(get_platform_string_id(), "macosx");
  EXPECT_STREQ(get_host_platform(), "macOS");
}

TEST(PlatformInfo, HostArchFollowsTheMachine)
{
  // Python serves as an independent source for the machine name, so the test holds on ARM and x86
  // hosts alike.
  testutil::ProcessResult r = testutil::run_python("import platform; print(platform.machine())");
  ASSERT_EQ(r.exitCode, 0);
  // Cuts the output at the newline that print adds, which would otherwise spoil the comparison.
  std::string machine = r.out.substr(0, r.out.find('\n'));
  const char *expected = (machine == "aarch64" || machine == "arm64") ? "arm64" : "x86_64";
  EXPECT_STREQ(get_host_arch(), expected);
}

TEST(PlatformInfo, PlatformNamesRoundTrip)
{
  const char *names[] = {"win32",   "win64",   "iOS",     "android",      "macosx", "ps3",     "ps4", "xbox360",
                         "linux64", "linux32", "xboxOne", "xboxScarlett", "tvOS",   "nswitch", "ps5"};
  for (int kind = 1; kind <= 15; kind++)
  {
    EXPECT_STREQ(platform_kind_name(kind), names[kind - 1]);
    EXPECT_EQ(platform_kind_from_name(names[kind - 1]), kind);
  }
  EXPECT_EQ(platform_kind_from_name("macosx"), 5);
  EXPECT_EQ(platform_kind_from_name("win32_wow64"), 1);
}

TEST(PlatformInfo, UnknownPlatformsGiveZeroAndUnknown)
{
  // Matching is exact: wrong case, a trailing space or a mere prefix such as "linux" gives 0.
  for (const char *name : {(const char *)nullptr, "", "unknown", "MACOSX", "macosx ", "linux"})
    EXPECT_EQ(platform_kind_from_name(name), 0) << (name ? name : "(null)");
  for (int kind : {0, -1, 16, INT_MIN, INT_MAX})
    EXPECT_STREQ(platform_kind_name(kind), "unknown") << kind;
}

TEST(PlatformInfo, ConsoleModelRevisions)
{
  EXPECT_EQ(get_console_model(), 0);
  const char *revisions[] = {"PRO", "", "S", "X", "LOCKHART", "ANACONDA", "", "PRO"};
  for (int model = 2; model <= 9; model++)
    EXPECT_STREQ(get_console_model_revision(model), revisions[model - 2]) << model;
  EXPECT_STREQ(get_console_model_revision(6), "LOCKHART");
  // 1 and 10 sit just outside the valid range of 2 to 9.
  for (int model : {0, 1, 10, -1, INT_MIN, INT_MAX})
    EXPECT_STREQ(get_console_model_revision(model), "") << model;
}
