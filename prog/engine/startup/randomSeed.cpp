/*
 * Seeds a global random value by mixing two clocks with 32-bit arithmetic that wraps on overflow.
 */
#include "prog/engine/startup/randomSeed.h"

#include <time.h>

#include "prog/engine/osApiWrappers/timeBase.h"

uint32_t ovs_random_value = 0;

namespace
{
constexpr uint32_t SEED_MUL_1 = 1759714724u;
constexpr uint32_t SEED_SUB = 1255572915u;
constexpr uint32_t SEED_MUL_2 = 458671337u;
} // namespace

uint32_t mix_random_seed(uint32_t refTicks, uint32_t wallSeconds)
{
  // Only the sum of the inputs counts, so (1, 0) and (0, 1) give the same seed.
  const uint32_t a = (refTicks + wallSeconds) * SEED_MUL_1;
  const uint32_t b = (a ^ (a >> 8)) - SEED_SUB;
  const uint32_t c = ((b << 8) ^ b) * SEED_MUL_2;
  return (c >> 8) ^ c;
}

void ovs_init_random_seed()
{
  ovs_random_value = mix_random_seed(uint32_t(ref_time_ticks()), uint32_t(time(nullptr)));
}
