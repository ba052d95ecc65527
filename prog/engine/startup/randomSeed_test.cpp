/*
 * Compares the seed mixing with the same formula worked out in Python, whose integers do not wrap,
 * so each step there is masked to 32 bits. A second test seeds the global value twice and expects
 * two different results.
 */
#include "prog/engine/startup/randomSeed.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/testUtil.h"

TEST(RandomSeed, MixMatchesAnIndependentComputation)
{
  // Some sums wrap: 0xFFFFFFFF + 1 becomes 0, so that row must give the same seed as {0, 0}.
  const std::vector<std::pair<uint32_t, uint32_t>> inputs = {
      {0, 0},
      {1, 0},
      {0, 1},
      {123456789, 1700000000},
      {0xFFFFFFFFu, 1},
      {0xFFFFFFFFu, 0xFFFFFFFFu},
      {0x80000000u, 0x7FFFFFFFu},
      {42, 1234567890},
  };
  std::string lines;
  for (const auto &[ticks, secs] : inputs)
    lines += std::to_string(ticks) + " " + std::to_string(secs) + "\n";
  const auto py = testutil::run_python("import sys\n"
                                       "M = 0xFFFFFFFF\n"
                                       "for line in sys.stdin:\n"
                                       "  t, s = map(int, line.split())\n"
                                       "  a = ((t + s) * 1759714724) & M\n"
                                       "  b = ((a ^ (a >> 8)) - 1255572915) & M\n"
                                       "  c = (((b << 8) ^ b) * 458671337) & M\n"
                                       "  print((c >> 8) ^ c)\n",
                                       {}, lines);
  ASSERT_EQ(py.exitCode, 0);
  std::istringstream expected(py.out);
  for (const auto &[ticks, secs] : inputs)
  {
    uint64_t want = 0;
    // Rows come back in input order; a missing or unreadable one stops the test here.
    ASSERT_TRUE(expected >> want);
    EXPECT_EQ(mix_random_seed(ticks, secs), uint32_t(want)) << ticks << " " << secs;
  }
  // A fixed result that does not depend on Python: a is 0 here, so b is 0 - 1255572915, which
  // wraps to 3039394381.
  EXPECT_EQ(mix_random_seed(0, 0), 2957163356u);
}

TEST(RandomSeed, InitSeedsTheGlobalValue)
{
  ovs_random_value = 0;
  ovs_init_random_seed();
  const uint32_t first = ovs_random_value;
  ovs_init_random_seed();
  // The clock has moved on by at least a few nanoseconds, and the mix spreads any change.
  EXPECT_NE(ovs_random_value, first);
}
