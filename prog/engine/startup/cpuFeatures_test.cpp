/*
 * Checks the processor description against the flags and model name the kernel lists in
 * /proc/cpuinfo. The initial text is read in a forked child, which starts with a copy of the
 * parent's buffer, so no detection may have run in the parent before that test. The helpers cut
 * the kernel's text into fields and whole-word flags.
 */
#include "prog/engine/startup/cpuFeatures.h"

#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "prog/engine/startup/forkedChild_test.h"
#include "testing/testUtil.h"

namespace
{
std::string trimmed(const std::string &s)
{
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos)
    return "";
  // For "\tab " b is 1 and the last kept character is at 2, so two characters are returned.
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The value of the first "key : value" line of /proc/cpuinfo with that key.
std::string cpuinfo_field(const std::string &info, const std::string &key)
{
  // A last line without a newline sets at to info.size() + 1, which also ends the loop.
  for (size_t at = 0; at < info.size();)
  {
    size_t nl = info.find('\n', at);
    if (nl == std::string::npos)
      nl = info.size();
    const std::string line = info.substr(at, nl - at);
    at = nl + 1;
    const size_t colon = line.find(':');
    if (colon != std::string::npos && trimmed(line.substr(0, colon)) == key)
      return trimmed(line.substr(colon + 1));
  }
  return "";
}

bool has_flag(const std::string &flags, const std::string &flag)
{
  // The spaces on both sides force a whole-word match: "avx" is not found in "avx2 fma", yet the
  // first and last flags still match.
  return (" " + flags + " ").find(" " + flag + " ") != std::string::npos;
}
} // namespace

TEST(CpuFeatures, NotAvailableBeforeDetection)
{
  const std::string failures = startup_test::run_in_child(
      [](startup_test::ChildChecks &c)
      { c.expect(strcmp(ovs_get_cpu_description(), "n/a") == 0, std::string("initial: ") + ovs_get_cpu_description()); });
  EXPECT_EQ(failures, "");
}

TEST(CpuFeatures, MatchesProcCpuinfo)
{
#if !defined(__x86_64__) && !defined(__i386__)
  GTEST_SKIP() << "x86 processor identification only";
#endif
  const std::string info = testutil::read_file("/proc/cpuinfo");
  ASSERT_FALSE(info.empty());
  const std::string flags = cpuinfo_field(info, "flags");
  ASSERT_FALSE(flags.empty());

  ovs_detect_cpu_features();
  const std::string d = ovs_get_cpu_description();
  ASSERT_EQ(d[0], '<') << d;
  const size_t close = d.find("> ");
  ASSERT_NE(close, std::string::npos) << d;
  // The kernel usually shows the same brand string without its padding spaces; under
  // some hypervisors it shows a name of its own, and then the brand only has to be a
  // plain printable text.
  const std::string brand = trimmed(d.substr(1, close - 1));
  const std::string kernelName = cpuinfo_field(info, "model name");
  if (brand != kernelName)
  {
    EXPECT_FALSE(brand.empty());
    for (char c : brand)
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << d;
  }

  // Tested from the highest down, as the description does; the kernel lists SSE3 under the name
  // "pni".
  std::string extension = "SSE2";
  if (has_flag(flags, "sse4_2"))
    extension = "SSE42";
  else if (has_flag(flags, "sse4_1"))
    extension = "SSE41";
  else if (has_flag(flags, "pni"))
    extension = "SSE3";
  EXPECT_EQ(d.substr(close + 2), extension + (has_flag(flags, "popcnt") ? " popcnt" : ""));
  EXPECT_LT(d.size(), 128u);
}
